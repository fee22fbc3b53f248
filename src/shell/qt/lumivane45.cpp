#include "shell/qt/lumivane45.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>

#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "shell/headless_agent.h"
#include "shell/main_frame.h"
#include "shell/qt/about_dlg.h"
#include "shell/qt/frame_host.h"

namespace lumivane {
namespace {

// The agent's signals reach the event loop through a readable descriptor: SIGINT and SIGTERM end
// it as the exit command does, SIGUSR1 runs the idle-expiry pass at once.
class SignalNotifier {
public:
    explicit SignalNotifier(CFrameHost& host) {
        if (!signals_.valid()) return;
        notifier_ = std::make_unique<QSocketNotifier>(signals_.descriptor(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, &host] { onSignal(host); });
    }
    SignalNotifier(const SignalNotifier&) = delete;
    SignalNotifier& operator=(const SignalNotifier&) = delete;

private:
    void onSignal(CFrameHost& host) {
        const AgentSignal signal = signals_.take();
        if (signal == AgentSignal::runTimer) {
            host.frame().OnTimer();
        } else if (signal == AgentSignal::stop) {
            QCoreApplication::quit();
        }
    }

    AgentSignalDescriptor signals_;
    std::unique_ptr<QSocketNotifier> notifier_;  // goes before the descriptor it watches
};

}  // namespace

CLumivane45::CLumivane45(int argc, char** argv) : argc_(argc), argv_(argv) {}

CLumivane45::~CLumivane45() = default;

bool CLumivane45::InitInstance() {
    std::string refusal;
    auto lock = InstanceLock::acquire(programName(), &refusal);
    // Another copy runs in this session, or the lock cannot be trusted: say so and end at once.
    if (!lock) {
        reportRefusedStart(refusal);
        return false;
    }
    lock_ = std::make_unique<InstanceLock>(std::move(*lock));
    blockAgentSignals();  // before any thread starts
    return true;
}

int CLumivane45::run() {
    if (!InitInstance()) return 0;
    const int code = runDesktop();
    ExitInstance();
    return code;
}

int CLumivane45::runDesktop() {
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setApplicationName(QStringLiteral("Lumivane45"));
    // The log window and the About dialog come and go; only exit and restart end the agent.
    QApplication::setQuitOnLastWindowClosed(false);
    // The buttons of the question boxes in the desktop's language (是/否 on a zh-TW desktop).
    QTranslator buttons;
    if (buttons.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&buttons);
    }

    HostOptions options;
    options.about = [this] { OnAppAbout(); };
    options.requestRestart = [this] { restartRequested_ = true; };
    auto frame = std::make_unique<CMainFrame>(true, programFolder());
    frame->setShutdownGrace(shutdownGrace());
    host_ = std::make_unique<CFrameHost>(std::move(frame), std::move(options));
    QObject::connect(host_.get(), &CFrameHost::closeRequested, app_.get(), &QCoreApplication::quit,
                     Qt::QueuedConnection);
    int code = 1;
    if (host_->create()) {
        announceService(host_->frame().service().servicePort());
        SignalNotifier signals(*host_);
        code = QApplication::exec();
    }
    // Stops the service and ends every session; a component call still running at the stop's
    // bound ends the process at once, after the lock and the restart.
    if (!host_->frame().Shutdown()) {
        ExitInstance();
        endProcessNow(code);
    }
    host_.reset();
    app_.reset();
    return code;
}

void CLumivane45::OnAppAbout() {
    if (!host_) return;
    CAboutDlg dialog(host_->frame().settingsSource(), isTraditionalChineseDesktop(), host_->image());
    dialog.exec();
}

void CLumivane45::ExitInstance() {
    // The lock goes first, so that the new copy passes the single-instance check.
    if (lock_) lock_->release();
    if (restartRequested_) restartProgram();
}

}  // namespace lumivane
