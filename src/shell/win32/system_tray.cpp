/*
 * Keeps one notification area icon tied to a hidden window of its own and turns mouse callbacks
 * into menu commands for the target window. Create() makes the window first, since the icon's
 * callbacks go to it, then fills data_, which later adding and deletion reuse. When the shell
 * announces a new taskbar, onTaskbarCreated() adds the icon from the same data. removed_ tells
 * whether there is an icon left to delete, so remove() makes no call after a failed first adding.
 */
#include "shell/win32/system_tray.h"

#include <cwchar>

#include "shell/desktop_texts.h"
#include "shell/win32/resource.h"

namespace lumivane::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"Lumivane45.TrayWindow";

static_assert(SystemTray::kIconId == desktop::kTrayIconId && IDR_TRAY_MENU == desktop::kTrayIconId);

}  // namespace

std::wstring cutToolTip(std::wstring_view text) {
    const size_t limit = desktop::kMaxTipLength;
    if (text.size() <= limit) return std::wstring(text);
    // A cut right after a high surrogate would leave half a character, so one more unit is
    // dropped: with a limit of 127, a longer text whose unit at index 126 is a high surrogate
    // comes out 126 units long.
    const bool splitsPair = IS_HIGH_SURROGATE(text[limit - 1]);
    return std::wstring(text.substr(0, limit - (splitsPair ? 1 : 0)));
}

SystemTray::SystemTray(HINSTANCE instance)
    : instance_(instance), taskbarCreated_(RegisterWindowMessageW(L"TaskbarCreated")) {}

SystemTray::~SystemTray() { remove(); }

UniqueMenu SystemTray::loadMenu(HINSTANCE instance) {
    UniqueMenu menu(LoadMenuW(instance, MAKEINTRESOURCEW(IDR_TRAY_MENU)));
    if (!menu) return nullptr;
    const HMENU popup = GetSubMenu(menu.get(), 0);
    if (!popup) return nullptr;
    // The popup is taken out of its bar, which then goes alone.
    RemoveMenu(menu.get(), 0, MF_BYPOSITION);
    UniqueMenu owned(popup);
    SetMenuDefaultItem(popup, 0, TRUE);
    EnableMenuItem(popup, 0, MF_BYPOSITION | MF_GRAYED);
    return owned;
}

bool SystemTray::Create(HWND target, std::wstring_view toolTip, HICON image) {
    const DWORD version = GetVersion();
    enabled_ = LOBYTE(LOWORD(version)) >= 4;
    if (!enabled_) return false;

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance_;
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);  // fails harmlessly once the class is there
    // An ownerless top-level popup, not a message-only window, because the TaskbarCreated
    // broadcast reaches only top-level windows.
    window_.reset(CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance_, this));
    if (!window_) return false;
    target_ = target;

    data_ = NOTIFYICONDATAW{};
    data_.cbSize = sizeof data_;
    data_.hWnd = window_.get();
    data_.uID = kIconId;
    data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data_.uCallbackMessage = kCallbackMessage;
    // data_ keeps just the handle and uses it again for a new taskbar, so the image must stay
    // valid as long as this object may add the icon.
    data_.hIcon = image;
    const std::wstring tip = cutToolTip(toolTip);
    // data_ was zeroed above, so stopping one unit short of the array leaves a terminator in
    // place.
    wcsncpy(data_.szTip, tip.c_str(), std::size(data_.szTip) - 1);

    hidden_ = false;
    savedFlags_ = data_.uFlags;
    const bool added = Shell_NotifyIconW(NIM_ADD, &data_) != FALSE;
    if (!added) {
        // The window is kept on failure, so onTaskbarCreated() can still add the icon later.
        hidden_ = removed_ = showPending_ = true;
    } else {
        removed_ = false;
    }
    return added;
}

LRESULT CALLBACK SystemTray::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<SystemTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) {
        if (message == kCallbackMessage) return self->onCallback(wParam, lParam);
        if (message == self->taskbarCreated_) {
            self->onTaskbarCreated();
            return 0;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT SystemTray::onCallback(WPARAM wParam, LPARAM lParam) {
    if (wParam != kIconId) return 0;
    if (!target_ || !IsWindow(target_)) return 0;
    switch (LOWORD(lParam)) {
        case WM_RBUTTONUP: {
            const UniqueMenu popup = loadMenu(instance_);
            if (!popup) return 0;
            POINT cursor{};
            GetCursorPos(&cursor);
            // The menu closes when the user clicks elsewhere only if its owner is in front.
            SetForegroundWindow(target_);
            TrackPopupMenu(popup.get(), TPM_LEFTBUTTON, cursor.x, cursor.y, 0, target_, nullptr);
            // The empty message makes the target's thread switch tasks once the menu has closed;
            // without it the next menu may vanish as soon as it opens.
            PostMessageW(target_, WM_NULL, 0, 0);
            return 1;
        }
        case WM_LBUTTONDBLCLK: {
            SetForegroundWindow(target_);
            const UniqueMenu popup = loadMenu(instance_);
            if (!popup) return 0;
            const UINT command = GetMenuItemID(popup.get(), 0);
            // Graying keeps the item from being picked in the menu, but does not stop this posted
            // command from reaching the target.
            PostMessageW(target_, WM_COMMAND, command, 0);
            return 1;
        }
        default:
            return 1;
    }
}

void SystemTray::onTaskbarCreated() {
    // Also an icon whose first adding failed (no taskbar yet at the logon) is added now: the agent
    // keeps serving without it, and the icon shows itself once a taskbar is there.
    if (!window_ || !enabled_) return;
    showPending_ = true;
    data_.uFlags = savedFlags_;
    const bool added = Shell_NotifyIconW(NIM_ADD, &data_) != FALSE;
    hidden_ = showPending_ = !added;
    // After a failed adding removed_ keeps its value, so an icon added earlier is still deleted by
    // remove().
    if (added) removed_ = false;
}

void SystemTray::remove() {
    showPending_ = false;
    if (!enabled_ || removed_) return;
    NOTIFYICONDATAW data = data_;
    data.uFlags = 0;
    if (Shell_NotifyIconW(NIM_DELETE, &data)) hidden_ = removed_ = true;
}

}  // namespace lumivane::win32
