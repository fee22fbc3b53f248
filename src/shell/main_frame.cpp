#include "shell/main_frame.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/text.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/firefox_trust.h"
#include "shell/module_registry.h"
#include "shell/root_trust.h"
#include "shell/user_folder.h"
#include "trust/regular_file.h"
#include "web/handlers.h"

namespace lumivane {

CMainFrame::CMainFrame(bool showTrayIcon, std::string programFolder, SessionManager::TickSource ticks)
    : programFolder_(std::move(programFolder)),
      install_(loadAgentInstallConfig(programFolder_, userStart_)),
      componentFiles_(componentTrustConfig(install_)),
      settingsSource_{joinPath(install_.dataFolder, "setting.ini"), install_.settingKey, install_.defaultServerAuthCode},
      showTrayIcon_(showTrayIcon),
      service_(logger_, ConnectionLimits{.maxBodyBytes = static_cast<size_t>(install_.maxBodyBytes)}),
      sites_(SiteList::userFile()),
      sessions_(programFolder_, settingsSource_, ModuleEnvironment{&install_, &logger_}, moduleKinds(), ticks, &sites_) {
    CSettingFile settings;
    settings.load(settingsSource_);
    port_ = settings.port;
    installDir_ = settings.installDir;
    sessions_.setVerifier([this](const std::string& folder, std::string_view library) {
        return componentFiles_.verifyComponentFiles(folder, library);
    });
    LoadLocalCredentials();
    logger_.enableFileLogging(tempFolder(), installDir_);
    logUserFolderStart(userStart_, logger_);
    if (settings.refusedInstallDir) {
        logger_.logErrorText("setting.ini: InstallDir cannot be part of a file name, Basic is used instead",
                             *settings.refusedInstallDir);
    }
    // Last steps: the user's Firefox profiles learn to trust the certificate the service presents,
    // and on Windows the user's Root store holds the installation's CA.
    setUpFirefoxTrust(port_, certificateBytes_, install_, logger_);
    trustInUserRootStore(install_.firefoxCaFile, logger_);
    // A user's new CA of a per-user installation: Chromium is set up at once too.
    if (userStart_.madeCredentials) setUpChromiumTrust(install_, logger_);
}

CMainFrame::~CMainFrame() {
    // Members that would unload a library under a running call must not be destroyed.
    if (!Shutdown()) endProcessNow(0);
}

bool CMainFrame::Shutdown() {
    if (stop_ != Stop::notYet) return stop_ == Stop::done;
    if (service_.running()) {
        service_.stop();
        logger_.logDebug("sslServer 服務已停止");
    }
    // Questions still open for the user are refused, so that the requests behind them end.
    sessions_.consent().close();
    // Requests in flight get time to end before the sessions go.
    std::this_thread::sleep_for(shutdownGrace_);
    // A request that waits for a session is behind a running command, so the calls that still run
    // are what holds the service up; anything else (a slow client) has deadlines of its own.
    if (!service_.waitUntilStopped(kStopBound)) {
        const std::vector<RunningCommand> running = sessions_.runningCommands();
        if (!running.empty()) {
            char text[160];
            std::snprintf(text, sizeof text, "結束時仍有元件指令執行中(%d), 等候 %d 秒後不再等候, 直接結束程式",
                          static_cast<int>(running.size()), static_cast<int>(kStopBound.count() / 1000));
            logger_.logError(text);
            for (const RunningCommand& command : running) {
                logger_.logDebugText("未結束的元件指令", command.kind + " " + command.method +
                                                             ", tokenId = " + std::to_string(command.token));
            }
            stop_ = Stop::abandoned;
            return false;
        }
    }
    service_.releaseCredentials();
    sessions_.endAllSessions();
    stop_ = Stop::done;
    return true;
}

void CMainFrame::LoadLocalCredentials() {
    // The component list's digests are keyed with this installation's certificate, or with the
    // file that install.ini binds the list to (a per-user installation's users each have their own
    // certificate).
    certificateBytes_ = service_.loadCredentials(install_.localCertFile, install_.localKeyFile);
    componentFiles_.setDigestKey(install_.componentListBinding.empty()
                                     ? certificateBytes_
                                     : readRegularFile(install_.componentListBinding).value_or(std::string()));
}

bool CMainFrame::OnCreate(const DesktopSteps& desktop) {
    CSettingFile settings;
    settings.load(settingsSource_);

    uint32_t notificationError = 0;
    if (desktop.registerSessionNotification && !desktop.registerSessionNotification(notificationError)) {
        logger_.logError("Register Session Notification Failed!");
        logger_.logErrorDword("WTSRegisterSessionNotification", notificationError);
    }
    if (desktop.createLogWindow && !desktop.createLogWindow()) {
        logger_.logError("建立 作業記錄 視窗失敗");
        return false;
    }
    // Without a tray host yet (a panel often starts after the programs of the logon) the agent
    // keeps serving: the icon shows itself once a host appears.
    if (showTrayIcon_ && desktop.createTrayIcon &&
        !desktop.createTrayIcon(trayToolTip(settings, isTraditionalChineseDesktop()))) {
        logger_.logError("建立 TrayIcon 視窗失敗");
    }

    logger_.logDebugText("安控中介程式", programName());
    logger_.logDebugText("版號", settings.productVersion);
    logger_.logDebugInt("IsProcessElevated() Token是否正常", processElevated() ? 1 : 0);

    service_.setRoutes([this](httplib::Server& server) { registerRoutes(server, sessions_, logger_); });
    const bool serving = StartService();

    componentTimeout_ = 600;
    sessions_.setComponentTimeout(componentTimeout_);
    logger_.logDebugInt("設定元件 DLL 檢察 Timeout 時間(分鐘)", componentTimeout_);
    if (desktop.startTimer) desktop.startTimer();
    logger_.logDebugInt("啟動 timer 檢查, 間隔(分鐘)", kTimerMinutes);

    if (!serving) {
        logger_.logError("https 服務啟動失敗");
        return false;
    }
    return true;
}

bool CMainFrame::StartService() { return service_.start(port_); }

void CMainFrame::OnTimer() { sessions_.expireIdleSessions(); }

void CMainFrame::OnSessionLock() {
    logger_.logDebug(service_.running() ? "SSL 服務模式 : TRUE" : "SSL 服務模式 : FALSE");
    logger_.logDebug("收到 OnSessionChange(WTS_SESSION_LOCK) 指令, 準備進行切換使用者");
    if (service_.running()) {
        logger_.logDebug("準備停止 sslServer 服務");
        service_.stop();
        logger_.logDebug("sslServer 服務已停止");
    }
}

void CMainFrame::OnSessionUnlock() {
    logger_.logDebug(service_.running() ? "SSL 服務模式 : TRUE" : "SSL 服務模式 : FALSE");
    logger_.logDebug("收到 OnSessionChange(WTS_SESSION_UNLOCK) 指令, 已經完成切換使用者");
    if (!service_.running()) {
        logger_.logDebug("準備啟動 sslServer 服務");
        StartService();
    }
}

std::string trayToolTip(const CSettingFile& settings, bool traditionalChineseDesktop) {
    std::string text = traditionalChineseDesktop ? settings.toolTipPrefix + settings.productVersion
                                                 : settings.installDir + " - Version : " + settings.productVersion;
    text.erase(std::remove(text.begin(), text.end(), '?'), text.end());
    return text;
}

}  // namespace lumivane
