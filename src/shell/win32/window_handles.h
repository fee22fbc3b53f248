// Owned user-interface handles of the Windows shell: each is destroyed with its owner.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace lumivane::win32 {

// DestroyWindow works only on the thread that created the window, so the owner must be released
// there. It also runs the window procedure before returning, so the data that procedure uses must
// outlive the handle.
struct WindowDestroyer {
    void operator()(HWND window) const { DestroyWindow(window); }
};
struct MenuDestroyer {
    void operator()(HMENU menu) const { DestroyMenu(menu); }
};
struct IconDestroyer {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
// The font must no longer be selected into a device context when its owner goes.
struct FontDeleter {
    void operator()(HFONT font) const { DeleteObject(font); }
};

using UniqueWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroyer>;
using UniqueFont = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

}  // namespace lumivane::win32
