#include "shell/win32/log_window.h"

#include "platform/windows/wide.h"
#include "shell/win32/resource.h"

namespace lumivane::win32 {

bool LogWindow::create() {
    // The dialog procedure takes the window at WM_INITDIALOG, before any other message of ours.
    const HWND made = CreateDialogParamW(instance_, MAKEINTRESOURCEW(IDD_SHOW_LOG), nullptr, dialogProc,
                                         reinterpret_cast<LPARAM>(this));
    if (!made) static_cast<void>(window_.release());  // destroyed already, if it was ever made
    return made != nullptr;
}

INT_PTR CALLBACK LogWindow::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) SetWindowLongPtrW(window, DWLP_USER, lParam);
    auto* self = reinterpret_cast<LogWindow*>(GetWindowLongPtrW(window, DWLP_USER));
    if (!self) return FALSE;
    if (message == WM_INITDIALOG && !self->window_) self->window_.reset(window);
    return self->handle(message, wParam, lParam);
}

INT_PTR LogWindow::handle(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            // A long log goes beyond the edit control's default limit of 32767 characters.
            SendDlgItemMessageW(window_.get(), IDC_LOG_EDIT, EM_SETLIMITTEXT, 0, 0);
            SetDlgItemTextW(window_.get(), IDC_LOG_EDIT, L"");
            EnableWindow(GetDlgItem(window_.get(), IDC_LOG_CLEAR), FALSE);
            return TRUE;
        case kRefreshMessage:
            refresh();
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_LOG_CLEAR:
                    OnClear();
                    return TRUE;
                case IDC_LOG_COPY:
                    OnCopy();
                    return TRUE;
                case IDOK:
                case IDCANCEL:
                    // The close button and the window's close box only hide it: the text lives on.
                    ShowWindow(window_.get(), SW_HIDE);
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

void LogWindow::keep(std::string_view line) {
    const std::lock_guard lock(linesMutex_);
    lines_.keep(line);
}

void LogWindow::appendLine(std::string_view line) {
    keep(line);
    refresh();
}

void LogWindow::postLine(std::string_view line) {
    keep(line);
    if (refreshPosted_.exchange(true)) return;
    // A window that is gone (or not yet made) gets no redraw; the next one shows the lines.
    if (!window_ || !PostMessageW(window_.get(), kRefreshMessage, 0, 0)) refreshPosted_ = false;
}

void LogWindow::refresh() {
    // Cleared before the lines are read: a line kept after this reading posts a redraw of its own.
    refreshPosted_ = false;
    std::string text;
    {
        const std::lock_guard lock(linesMutex_);
        text = lines_.text("\r\n");
    }
    if (!window_) return;
    const HWND edit = GetDlgItem(window_.get(), IDC_LOG_EDIT);
    SetWindowTextW(edit, windows::widen(text).c_str());
    // Scrolled to the newest line.
    SendMessageW(edit, WM_VSCROLL, SB_BOTTOM, 0);
    EnableWindow(GetDlgItem(window_.get(), IDC_LOG_CLEAR), text.empty() ? FALSE : TRUE);
    RedrawWindow(window_.get(), nullptr, nullptr, RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE);
}

void LogWindow::show() {
    if (!window_) return;
    ShowWindow(window_.get(), SW_SHOW);
    SetForegroundWindow(window_.get());
}

void LogWindow::OnClear() {
    {
        const std::lock_guard lock(linesMutex_);
        lines_.clear();
    }
    refresh();
}

void LogWindow::OnCopy() {
    const HWND edit = GetDlgItem(window_.get(), IDC_LOG_EDIT);
    SendMessageW(edit, EM_SETSEL, 0, -1);
    SendMessageW(edit, EM_SCROLLCARET, 0, 0);
    SendMessageW(edit, WM_COPY, 0, 0);
}

std::wstring LogWindow::text() const {
    const HWND edit = GetDlgItem(window_.get(), IDC_LOG_EDIT);
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
    return text;
}

}  // namespace lumivane::win32
