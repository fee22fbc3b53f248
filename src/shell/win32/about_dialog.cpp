/*
 * Runs the About box as a modal dialog and puts the version line into it when it opens. The caller
 * is held until OK, Esc or the close box ends it.
 */
#include "shell/win32/about_dialog.h"

#include "platform/windows/wide.h"
#include "shell/win32/resource.h"

namespace lumivane::win32 {
namespace {

INT_PTR CALLBACK aboutProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            SetDlgItemTextW(window, IDC_ABOUT_VERSION, reinterpret_cast<const wchar_t*>(lParam));
            return TRUE;  // the default focus
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(window, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

void runAboutDialog(HINSTANCE instance, HWND owner, const std::string& versionText) {
    const std::wstring text = windows::widen(versionText);
    // `text` must outlive the dialog, whose procedure receives a bare pointer to it; this call
    // returns only after the box has closed, so a local string is enough.
    DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_ABOUT), owner, aboutProc, reinterpret_cast<LPARAM>(text.c_str()));
}

}  // namespace lumivane::win32
