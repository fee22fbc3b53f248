// The desktop side of the main frame: it creates the frame's windows (log window, tray icon),
// and turns the tray menu's commands, the expiry timer and the session's lock notices into calls
// on the plain CMainFrame, which it owns.
#pragma once

#include <functional>
#include <memory>

#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimer>

#include "shell/main_frame.h"

namespace lumivane {

class CShowLogDialog;
class CSystemTray;
class LogWindowSink;
class QtConsentPrompt;
class SessionLockWatcher;
class SitesWindow;

struct HostOptions {
    // A yes/no question (caption, text); true for Yes.
    using Question = std::function<bool(const QString& caption, const QString& text)>;

    Question ask;                          // default: a question box
    std::function<void()> about;           // the About command belongs to the application object
    std::function<void()> requestRestart;  // sets the application's restart flag
    QDBusConnection systemBus = QDBusConnection::systemBus();
    QDBusConnection sessionBus = QDBusConnection::sessionBus();
};

class CFrameHost : public QObject {
    Q_OBJECT

public:
    CFrameHost(std::unique_ptr<CMainFrame> frame, HostOptions options);
    // The frame goes first (its shutdown still writes to the log window), then the windows.
    ~CFrameHost() override;

    // The frame's creation with the desktop's steps, the consent dialogs set up before the service
    // starts. False: the agent cannot run.
    bool create();
    // A command of the tray menu.
    void onCommand(int id);

    CMainFrame& frame() { return *frame_; }
    CShowLogDialog* logWindow() { return logWindow_.get(); }
    CSystemTray* tray() { return tray_.get(); }
    QtConsentPrompt* consentPrompt() { return prompt_.get(); }
    // The Sites window, once the tray menu has opened it.
    SitesWindow* sitesWindow() { return sitesWindow_.get(); }
    // The tray image: icon.ico of the program folder.
    const QIcon& image() const { return image_; }

Q_SIGNALS:
    // Exit or restart was confirmed: the application ends its event loop.
    void closeRequested();

private:
    bool registerSessionNotification(uint32_t& error);
    bool createLogWindow();
    bool createTrayIcon(const std::string& toolTip);
    void startTimer();
    void showSites();
    void restart();
    void exit();

    HostOptions options_;
    QIcon image_;
    std::unique_ptr<CShowLogDialog> logWindow_;
    std::unique_ptr<LogWindowSink> sink_;
    std::unique_ptr<CSystemTray> tray_;
    std::unique_ptr<SessionLockWatcher> watcher_;
    QTimer timer_;
    std::shared_ptr<QtConsentPrompt> prompt_;
    std::unique_ptr<SitesWindow> sitesWindow_;
    std::unique_ptr<CMainFrame> frame_;
};

// icon.ico of `folder`; without it an empty image, so that the icon still has its place.
QIcon loadTrayImage(const std::string& folder);

}  // namespace lumivane
