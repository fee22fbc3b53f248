/*
 * Wires a CMainFrame into the Qt event loop. create() installs the consent prompt and hands the
 * frame four callbacks, which build the lock watcher, log window, tray icon and timer when
 * OnCreate runs them. From then on Qt signals reach the frame through handlers that use frame_,
 * and menu commands arrive in onCommand. Exit and restart end nothing here themselves: once
 * confirmed, they emit closeRequested.
 */
#include "shell/qt/frame_host.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPixmap>

#include "platform/machine.h"
#include "platform/paths.h"
#include "shell/desktop_texts.h"
#include "shell/qt/qt_consent_prompt.h"
#include "shell/qt/session_lock_watcher.h"
#include "shell/qt/show_log_dialog.h"
#include "shell/qt/sites_window.h"
#include "shell/qt/system_tray.h"

namespace lumivane {
namespace {

// 30 * 60 * 1000 = 1,800,000 milliseconds, the unit QTimer takes.
constexpr int kTimerInterval = CMainFrame::kTimerMinutes * 60 * 1000;

// Yes is the default button, so Enter confirms; closing the box with Esc counts as No.
bool askInBox(const QString& caption, const QString& text) {
    return QMessageBox::question(nullptr, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
           QMessageBox::Yes;
}

}  // namespace

QIcon loadTrayImage(const std::string& folder) {
    const QString file = QString::fromStdString(joinPath(folder, "icon.ico"));
    QIcon icon(file);
    // A QIcon made from a file name is not null even when the file is missing, so existence is
    // tested separately.
    if (QFileInfo::exists(file) && !icon.isNull()) return icon;
    QPixmap empty(16, 16);
    empty.fill(Qt::transparent);
    return QIcon(empty);
}

CFrameHost::CFrameHost(std::unique_ptr<CMainFrame> frame, HostOptions options)
    : options_(std::move(options)), frame_(std::move(frame)) {
    if (!options_.ask) options_.ask = askInBox;
    connect(&timer_, &QTimer::timeout, this, [this] { frame_->OnTimer(); });
}

CFrameHost::~CFrameHost() {
    // The timer and the watcher go before the frame because their handlers use frame_, the Sites
    // window because it was given the frame's consent object. The sink must outlive the frame,
    // whose logger got a bare pointer to it, and the log window must outlive the sink built on it.
    timer_.stop();
    watcher_.reset();
    sitesWindow_.reset();
    frame_.reset();
    prompt_.reset();
    tray_.reset();
    sink_.reset();
    logWindow_.reset();
}

bool CFrameHost::create() {
    image_ = loadTrayImage(frame_->programFolder());
    // The sites' questions are asked in dialogs from the first request on. When the event loop
    // ends, no dialog can be answered any more: the questions still open are refused then, not
    // only at the frame's shutdown after it.
    prompt_ = std::make_shared<QtConsentPrompt>(isTraditionalChineseDesktop());
    frame_->sessions().consent().setPrompt(prompt_);
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { frame_->sessions().consent().close(); });
    DesktopSteps steps;
    steps.registerSessionNotification = [this](uint32_t& error) { return registerSessionNotification(error); };
    steps.createLogWindow = [this] { return createLogWindow(); };
    steps.createTrayIcon = [this](const std::string& toolTip) { return createTrayIcon(toolTip); };
    steps.startTimer = [this] { startTimer(); };
    return frame_->OnCreate(steps);
}

bool CFrameHost::registerSessionNotification(uint32_t& error) {
    watcher_ = std::make_unique<SessionLockWatcher>(options_.systemBus, options_.sessionBus);
    // Connected before start(), so that no notice sent from then on is missed.
    connect(watcher_.get(), &SessionLockWatcher::locked, this, [this] { frame_->OnSessionLock(); });
    connect(watcher_.get(), &SessionLockWatcher::unlocked, this, [this] { frame_->OnSessionUnlock(); });
    return watcher_->start(error);
}

bool CFrameHost::createLogWindow() {
    logWindow_ = std::make_unique<CShowLogDialog>();
    sink_ = std::make_unique<LogWindowSink>(*logWindow_);
    frame_->logger().setSink(sink_.get());
    return true;
}

bool CFrameHost::createTrayIcon(const std::string& toolTip) {
    tray_ = std::make_unique<CSystemTray>();
    connect(tray_.get(), &CSystemTray::command, this, &CFrameHost::onCommand);
    // image_ is ready here: create() loads it before it calls OnCreate.
    return tray_->Create(QString::fromStdString(toolTip), image_);
}

void CFrameHost::startTimer() { timer_.start(kTimerInterval); }

void CFrameHost::onCommand(int id) {
    switch (id) {
        case desktop::kCommandShowLog:
            if (logWindow_) {
                logWindow_->show();
                logWindow_->raise();
                logWindow_->activateWindow();
            }
            break;
        case desktop::kCommandSites:
            showSites();
            break;
        case desktop::kCommandAbout:
            if (options_.about) options_.about();
            break;
        case desktop::kCommandRestart:
            restart();
            break;
        case desktop::kCommandExit:
            // The member function below, not the C library's exit: class scope is searched first.
            exit();
            break;
        default:  // the default item (a double click on the icon) has no handler
            break;
    }
}

void CFrameHost::showSites() {
    // Made at the first command and kept; later commands raise the same window.
    if (!sitesWindow_) {
        sitesWindow_ = std::make_unique<SitesWindow>(frame_->sessions().consent(), isTraditionalChineseDesktop());
    }
    sitesWindow_->show();
    sitesWindow_->raise();
    sitesWindow_->activateWindow();
}

void CFrameHost::restart() {
    if (!options_.ask(QString::fromUtf8(desktop::kRestartCaption), QString::fromUtf8(desktop::kRestartQuestion))) {
        return;
    }
    // Called before the signal, so that a directly connected receiver finds the restart already
    // requested. Exit emits the same signal without this call.
    if (options_.requestRestart) options_.requestRestart();
    Q_EMIT closeRequested();
}

void CFrameHost::exit() {
    if (options_.ask(QString::fromUtf8(desktop::kExitCaption), QString::fromUtf8(desktop::kExitQuestion))) {
        Q_EMIT closeRequested();
    }
}

}  // namespace lumivane
