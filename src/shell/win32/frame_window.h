// The desktop side of the main frame on Windows: a hidden top-level window that owns the log
// window and the tray icon, and turns the tray menu's commands, the expiry timer and the
// session's lock notices into calls on the frame.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/win32/log_window.h"
#include "shell/win32/system_tray.h"
#include "shell/win32/window_handles.h"

namespace lumivane::win32 {

// What the window calls on the agent's frame.
class ShellFrame {
public:
    virtual ~ShellFrame() = default;
    virtual void OnTimer() = 0;
    virtual void OnSessionLock() = 0;
    virtual void OnSessionUnlock() = 0;
};

struct ShellActions {
    // A yes/no question (caption, text, UTF-8); true for Yes. Default: a question box owned by
    // the frame's window.
    std::function<bool(const std::string& caption, const std::string& text)> ask;
    std::function<void()> about;           // the About command belongs to the application object
    std::function<void()> sites;           // so does the Sites window, which shows the frame's sites
    std::function<void()> requestRestart;  // sets the application's restart flag
    // The window is gone (exit or restart confirmed): default, the message loop ends.
    std::function<void()> closed;
};

class FrameWindow {
public:
    static constexpr UINT_PTR kTimerId = 1050;
    static constexpr UINT kTimerInterval = 30 * 60 * 1000;

    FrameWindow(HINSTANCE instance, ShellFrame& frame, ShellActions actions);
    ~FrameWindow();
    FrameWindow(const FrameWindow&) = delete;
    FrameWindow& operator=(const FrameWindow&) = delete;

    // The hidden window itself. False when it cannot be made.
    bool createWindow();

    // The desktop's steps of the frame's creation.
    bool registerSessionNotification(uint32_t& error);
    bool createLogWindow();
    // The tooltip is UTF-8; `image` stays owned by the caller and must outlive the icon.
    bool createTrayIcon(const std::string& toolTip, HICON image);
    void startTimer();

    // A command of the tray menu (what WM_COMMAND brings).
    void onCommand(int id);

    HWND window() const { return window_.get(); }
    LogWindow* logWindow() { return logWindow_.get(); }
    SystemTray* tray() { return tray_.get(); }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void restart();
    void exit();
    void close();

    HINSTANCE instance_;
    ShellFrame& frame_;
    ShellActions actions_;
    bool notificationsRegistered_ = false;
    std::unique_ptr<LogWindow> logWindow_;
    std::unique_ptr<SystemTray> tray_;
    // Last: the window goes first, while what its procedure reads is still there.
    UniqueWindow window_;
};

// icon.ico of `folder` at the default icon size; null without it (the icon then has no image).
UniqueIcon loadTrayImage(const std::string& folder);

}  // namespace lumivane::win32
