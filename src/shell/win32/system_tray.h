// The tray icon, the agent's only visible presence: one icon with its tooltip, and a hidden
// window that receives the notification area's callbacks. A right click pops up menu 313, whose
// commands go to the target window as WM_COMMAND; a double click posts the default item's
// command there. The icon comes back when the taskbar is made again, and goes with the object.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>

#include "shell/win32/window_handles.h"

namespace lumivane::win32 {

class SystemTray {
public:
    static constexpr UINT kCallbackMessage = 32778;
    static constexpr UINT kIconId = 313;

    explicit SystemTray(HINSTANCE instance);
    // Takes the icon out of the notification area, then destroys the hidden window.
    ~SystemTray();
    SystemTray(const SystemTray&) = delete;
    SystemTray& operator=(const SystemTray&) = delete;

    // Adds the icon with the tooltip (its first 127 UTF-16 units) and the image (which may be
    // null); menu commands go to `target`. True when the icon was added.
    bool Create(HWND target, std::wstring_view toolTip, HICON image);

    HWND window() const { return window_.get(); }
    bool hidden() const { return hidden_; }
    const NOTIFYICONDATAW& iconData() const { return data_; }

    // The popup of menu 313 as the tray shows it: the first item the default one, disabled
    // (nothing handles it).
    static UniqueMenu loadMenu(HINSTANCE instance);

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT onCallback(WPARAM wParam, LPARAM lParam);
    void onTaskbarCreated();
    void remove();

    HINSTANCE instance_;
    UINT taskbarCreated_;
    HWND target_ = nullptr;
    NOTIFYICONDATAW data_{};
    bool enabled_ = false;
    bool hidden_ = true;
    bool removed_ = true;
    bool showPending_ = false;
    UINT savedFlags_ = 0;
    // Last: the window goes first, while what its procedure reads is still there.
    UniqueWindow window_;
};

// The first `kMaxTipLength` UTF-16 units of `text`, never half of a surrogate pair.
std::wstring cutToolTip(std::wstring_view text);

}  // namespace lumivane::win32
