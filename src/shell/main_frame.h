// The agent's composition root: it owns the settings it keeps, the logger, the credentials and
// the HTTPS service, the session table and the component file check, builds them in order and
// takes them down in order. The desktop shell drives it (timer, lock, unlock, commands); a
// headless run drives it from signals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/install_config.h"
#include "app/logger.h"
#include "app/settings.h"
#include "app/site_list.h"
#include "sessions/session_manager.h"
#include "shell/user_folder.h"
#include "trust/component_files.h"
#include "web/https_service.h"

namespace lumivane {

// The steps of creation that belong to the desktop shell; a headless run leaves them empty.
struct DesktopSteps {
    // Lock and unlock notices of the desktop session; false (with an error code): the agent runs
    // without them.
    std::function<bool(uint32_t& error)> registerSessionNotification;
    std::function<bool()> createLogWindow;                           // false: creation fails
    std::function<bool(const std::string& toolTip)> createTrayIcon;  // false: see OnCreate
    std::function<void()> startTimer;                                // the 30-minute expiry timer
};

class CMainFrame {
public:
    // `ticks` replaces the tick counter of the idle-expiry pass (tests).
    CMainFrame(bool showTrayIcon, std::string programFolder, SessionManager::TickSource ticks = nullptr);
    ~CMainFrame();
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    // Creation: log lines, routes, service, time-out. False when the agent cannot serve.
    bool OnCreate(const DesktopSteps& desktop = {});

    // Stops the agent's work: the service first, then the requests in flight get the grace and the
    // commands still running up to kStopBound; then the service is taken down and every session
    // ended. True when all of that was done. False when a component call still ran at the bound:
    // the log names it, the sessions and the service are left as they are (their libraries must
    // not be unloaded under the running call), and the caller ends the process with
    // endProcessNow after its own last steps (the lock, a restart). Runs once; the destructor runs
    // it when the caller did not, and ends the process there when it returns false.
    bool Shutdown();

    // The 30-minute idle-expiry pass.
    void OnTimer();
    // The desktop session was locked or unlocked.
    void OnSessionLock();
    void OnSessionUnlock();

    AppLogger& logger() { return logger_; }
    SessionManager& sessions() { return sessions_; }
    HttpsService& service() { return service_; }
    const SettingsSource& settingsSource() const { return settingsSource_; }
    const InstallConfig& install() const { return install_; }
    const std::string& programFolder() const { return programFolder_; }
    bool showTrayIcon() const { return showTrayIcon_; }
    int32_t port() const { return port_; }
    int32_t componentTimeout() const { return componentTimeout_; }

    // How long the frame, once the service has stopped, gives requests in flight before the
    // sessions end (tests shorten it).
    void setShutdownGrace(std::chrono::milliseconds grace) { shutdownGrace_ = grace; }

    static constexpr int32_t kTimerMinutes = 30;
    static constexpr std::chrono::milliseconds kShutdownGrace{1500};
    // How long the stop waits, after the grace, for component calls that still run.
    static constexpr std::chrono::milliseconds kStopBound{10000};

private:
    void LoadLocalCredentials();
    bool StartService();

    std::string programFolder_;
    UserFolderStart userStart_;  // a per-user installation's first start (shell/user_folder.h)
    InstallConfig install_;
    ComponentFileList componentFiles_;
    std::string certificateBytes_;  // the localhost certificate file, as the service presents it
    SettingsSource settingsSource_;
    int32_t port_ = 0;
    std::string installDir_;
    bool showTrayIcon_;
    AppLogger logger_;
    HttpsService service_;
    SiteList sites_;
    SessionManager sessions_;
    int32_t componentTimeout_ = 0;
    std::chrono::milliseconds shutdownGrace_ = kShutdownGrace;
    enum class Stop { notYet, done, abandoned };
    Stop stop_ = Stop::notYet;
};

// The tray tooltip: on a Traditional Chinese desktop the configured prefix and the version,
// elsewhere the installation name, " - Version : " and the version; "?" removed.
std::string trayToolTip(const CSettingFile& settings, bool traditionalChineseDesktop);

}  // namespace lumivane
