/*
 * Owns the hidden main window, the log window and the tray icon, and turns window messages into
 * calls on the frame and the shell actions. createWindow() comes first, since the session
 * notification, the tray icon and the timer all need its handle. Menu commands pass through
 * onCommand(), and restart, exit and WM_CLOSE meet in close(). Destroying the window runs the
 * `closed` action, which by default ends the message loop.
 */
#include "shell/win32/frame_window.h"

#include <wtsapi32.h>

#include "platform/paths.h"
#include "platform/windows/wide.h"
#include "shell/desktop_texts.h"
#include "shell/win32/resource.h"

namespace lumivane::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"Lumivane45.MainFrame";

// The resources and onCommand() name the commands by different constants; a mismatch would send a
// menu entry to the wrong action, so it stops the build.
static_assert(ID_CUSTOM_OPTIONS == desktop::kCommandCustomOptions && ID_SHOW_LOG == desktop::kCommandShowLog &&
              ID_SITES == desktop::kCommandSites && ID_APP_ABOUT == desktop::kCommandAbout &&
              ID_RESTART == desktop::kCommandRestart && ID_APP_EXIT == desktop::kCommandExit);

}  // namespace

// The sizes of 0 with LR_DEFAULTSIZE ask for the system's icon size. A file that cannot be loaded
// gives an empty handle.
UniqueIcon loadTrayImage(const std::string& folder) {
    const std::wstring file = windows::nativePath(joinPath(folder, "icon.ico"));
    return UniqueIcon(static_cast<HICON>(
        LoadImageW(nullptr, file.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE)));
}

FrameWindow::FrameWindow(HINSTANCE instance, ShellFrame& frame, ShellActions actions)
    : instance_(instance), frame_(frame), actions_(std::move(actions)) {
    // Actions the caller set are kept; only missing ones get a default, so `ask` and `closed` can
    // be called without a check.
    if (!actions_.ask) {
        actions_.ask = [this](const std::string& caption, const std::string& text) {
            return MessageBoxW(window_.get(), windows::widen(text).c_str(), windows::widen(caption).c_str(),
                               MB_YESNO | MB_ICONQUESTION) == IDYES;
        };
    }
    if (!actions_.closed) actions_.closed = [] { PostQuitMessage(0); };
}

FrameWindow::~FrameWindow() {
    // The window goes before the icon and the log window, without ending the message loop again.
    actions_.closed = [] {};
    // Destroying the window runs WM_NCDESTROY at once, so `closed` had to be replaced before this
    // line.
    window_.reset();
    tray_.reset();
    logWindow_.reset();
}

bool FrameWindow::createWindow() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance_;
    windowClass.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME));
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);  // fails harmlessly once the class is there
    // Never shown: WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME without WS_VISIBLE.
    const HWND made = CreateWindowExW(0, kWindowClass, L"Lumivane45", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME,
                                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                      instance_, this);
    // WM_NCCREATE may have stored the handle before the creation failed; it must not be destroyed
    // again later.
    if (!made) static_cast<void>(window_.release());
    return made != nullptr;
}

// The object travels in the creation parameter and is tied to the window at WM_NCCREATE. Earlier
// messages, such as WM_GETMINMAXINFO, find no object and get the default handling.
LRESULT CALLBACK FrameWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<FrameWindow*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->window_.reset(window);
    }
    auto* self = reinterpret_cast<FrameWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    return self->handle(window, message, wParam, lParam);
}

// `window` comes with the message: while the window is being destroyed window_ is already empty.
LRESULT FrameWindow::handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            onCommand(LOWORD(wParam));
            return 0;
        case WM_TIMER:
            if (wParam == kTimerId) frame_.OnTimer();
            break;
        case WM_WTSSESSION_CHANGE:
            if (wParam == WTS_SESSION_LOCK) frame_.OnSessionLock();
            if (wParam == WTS_SESSION_UNLOCK) frame_.OnSessionUnlock();
            break;
        case WM_CLOSE:
            close();
            // Not passed on, because the default handling of WM_CLOSE would call DestroyWindow as
            // well.
            return 0;
        case WM_DESTROY:
            // The registration is undone here, while the handle is still valid.
            if (notificationsRegistered_) WTSUnRegisterSessionNotification(window);
            notificationsRegistered_ = false;
            break;
        case WM_NCDESTROY: {
            // The link to the object is cut first, so later messages cannot reach it. Then window_
            // gives up the handle, which Windows is already destroying, and `closed` runs last,
            // when the window is finished.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            static_cast<void>(window_.release());
            const LRESULT result = DefWindowProcW(window, message, wParam, lParam);
            actions_.closed();
            return result;
        }
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// `error` is written only on failure and read straight after the call, before another one can
// replace it.
bool FrameWindow::registerSessionNotification(uint32_t& error) {
    notificationsRegistered_ = WTSRegisterSessionNotification(window_.get(), NOTIFY_FOR_THIS_SESSION) != FALSE;
    if (!notificationsRegistered_) error = GetLastError();
    return notificationsRegistered_;
}

bool FrameWindow::createLogWindow() {
    logWindow_ = std::make_unique<LogWindow>(instance_);
    if (logWindow_->create()) return true;
    // An empty logWindow_ stands for no log window, which is what onCommand() checks before
    // showing it.
    logWindow_.reset();
    return false;
}

bool FrameWindow::createTrayIcon(const std::string& toolTip, HICON image) {
    tray_ = std::make_unique<SystemTray>(instance_);
    return tray_->Create(window_.get(), windows::widen(toolTip), image);
}

// Without a callback the ticks arrive as WM_TIMER, where handle() compares the id.
void FrameWindow::startTimer() { SetTimer(window_.get(), kTimerId, kTimerInterval, nullptr); }

void FrameWindow::onCommand(int id) {
    switch (id) {
        case desktop::kCommandShowLog:
            if (logWindow_) logWindow_->show();
            break;
        case desktop::kCommandSites:
            if (actions_.sites) actions_.sites();
            break;
        case desktop::kCommandAbout:
            if (actions_.about) actions_.about();
            break;
        case desktop::kCommandRestart:
            restart();
            break;
        case desktop::kCommandExit:
            exit();
            break;
        default:  // the default item (a double click on the icon) has no handler
            break;
    }
}

void FrameWindow::restart() {
    if (!actions_.ask(desktop::kRestartCaption, desktop::kRestartQuestion)) return;
    // Asked for before close(), which destroys the window and runs `closed` before it returns.
    if (actions_.requestRestart) actions_.requestRestart();
    close();
}

void FrameWindow::exit() {
    if (actions_.ask(desktop::kExitCaption, desktop::kExitQuestion)) close();
}

void FrameWindow::close() {
    // window_ is empty once WM_NCDESTROY has run, so closing again does nothing.
    if (window_) DestroyWindow(window_.get());
}

}  // namespace lumivane::win32
