/*
 * Shows one question in a modeless dialog and reports the user's answer once. While create() is
 * still making the window, WM_INITDIALOG ties it to the object, fills in the texts and stacks the
 * controls to fit them. Buttons, Esc and the close box arrive later as WM_COMMAND and end in
 * finish(), which hides the window and calls the callback. The window itself lives until the
 * object is destroyed.
 */
#include "shell/win32/consent_dialog.h"

#include <string>

#include "platform/windows/wide.h"
#include "shell/win32/resource.h"

namespace lumivane::win32 {
namespace {

// The controls stacked from the top, in order.
constexpr int kStacked[] = {IDC_CONSENT_ORIGIN, IDC_CONSENT_QUESTION, IDC_CONSENT_DETAIL_LABEL,
                            IDC_CONSENT_DETAIL, IDC_CONSENT_NOTE,     IDC_CONSENT_REMEMBER};

// The buffer has one unit more than the reported length for the terminating NUL, and is then cut
// to what was really copied. An empty control gives an empty string, which layOut() takes as a
// reason to hide it.
std::wstring controlText(HWND control) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

// A control's rectangle in the dialog's client coordinates.
RECT controlRect(HWND dialog, int id) {
    RECT rect{};
    GetWindowRect(GetDlgItem(dialog, id), &rect);
    // A null source window means screen coordinates, and the RECT is converted as its two corner
    // points.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The height that a static control's text takes at its width, wrapped as the control wraps it.
int textHeight(HWND control, const std::wstring& text, int width) {
    const HDC dc = GetDC(control);
    // A fresh device context holds the system font, so the control's own font must be selected or
    // the height would be measured for other letters.
    const HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    RECT rect{0, 0, width, 0};
    // DT_CALCRECT draws nothing and only extends the rectangle downwards; DT_NOPREFIX measures an
    // ampersand as an ordinary character.
    DrawTextW(dc, text.c_str(), -1, &rect, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    // The old font goes back before the context is released, since the control's font must not
    // stay selected in it.
    SelectObject(dc, previous);
    ReleaseDC(control, dc);
    return rect.bottom - rect.top;
}

// Dialog units to pixels, for this dialog's font.
POINT pixels(HWND dialog, int x, int y) {
    // With the left and top at zero, the converted right and bottom are the two lengths
    // themselves.
    RECT rect{0, 0, x, y};
    MapDialogRect(dialog, &rect);
    return {rect.right, rect.bottom};
}

}  // namespace

ConsentDialog::ConsentDialog(HINSTANCE instance, desktop::QuestionTexts texts, Answered answered)
    : instance_(instance), texts_(std::move(texts)), answered_(std::move(answered)) {}

// Initialization, layout and centring are over when CreateDialogParamW returns, so the moves below
// start from the final size and replace the centred position.
bool ConsentDialog::create(HWND previous) {
    const HWND made = CreateDialogParamW(instance_, MAKEINTRESOURCEW(IDD_CONSENT), nullptr, dialogProc,
                                         reinterpret_cast<LPARAM>(this));
    if (!made) {
        // WM_INITDIALOG may have stored the handle before the creation failed; releasing it keeps
        // the destructor from destroying a window that is gone.
        static_cast<void>(window_.release());
        return false;
    }
    if (previous && IsWindow(previous)) {
        // Beside the question already open, not over it.
        RECT beside{};
        GetWindowRect(previous, &beside);
        SetWindowPos(made, nullptr, beside.left + 32, beside.top + 32, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
    SetWindowPos(made, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(made);
    return true;
}

// Messages that come before WM_INITDIALOG, such as WM_SETFONT, find no object yet and get the
// default handling. The handle is stored here and not after creation, because initialize() already
// needs it.
INT_PTR CALLBACK ConsentDialog::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) SetWindowLongPtrW(window, DWLP_USER, lParam);
    auto* self = reinterpret_cast<ConsentDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    if (!self) return FALSE;
    if (message == WM_INITDIALOG && !self->window_) self->window_.reset(window);
    return self->handle(message, wParam, lParam);
}

INT_PTR ConsentDialog::handle(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            initialize();
            // The focus on Deny, which Enter and Space press.
            SetFocus(GetDlgItem(window_.get(), IDC_CONSENT_DENY));
            // FALSE tells the dialog manager to leave the focus where it was just set; TRUE would
            // move it to the first control that takes it.
            return FALSE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_CONSENT_ALLOW: finish(Result::allowed); return TRUE;
                case IDC_CONSENT_DENY: finish(Result::denied); return TRUE;
                case IDCANCEL: finish(Result::dismissed); return TRUE;  // Esc and the close box
                default: return FALSE;
            }
        default:
            return FALSE;
    }
}

// The order matters: layOut() measures the texts in their fonts, so both must be set before it
// runs.
void ConsentDialog::initialize() {
    const HWND dialog = window_.get();
    SetWindowTextW(dialog, windows::widen(texts_.title).c_str());
    const struct {
        int id;
        const std::string& text;
    } texts[] = {{IDC_CONSENT_ORIGIN, texts_.origin},
                 {IDC_CONSENT_QUESTION, texts_.question},
                 {IDC_CONSENT_DETAIL_LABEL, texts_.detailLabel},
                 {IDC_CONSENT_NOTE, texts_.note},
                 {IDC_CONSENT_REMEMBER, texts_.remember},
                 {IDC_CONSENT_ALLOW, texts_.allow},
                 {IDC_CONSENT_DENY, texts_.deny}};
    for (const auto& text : texts) SetDlgItemTextW(dialog, text.id, windows::widen(text.text).c_str());
    // The detail's line ends as an edit control shows them.
    std::wstring detail = windows::widen(texts_.detail);
    for (size_t at = detail.find(L'\n'); at != std::wstring::npos; at = detail.find(L'\n', at + 2)) {
        if (at == 0 || detail[at - 1] != L'\r') detail.insert(at++, 1, L'\r');
    }
    SetDlgItemTextW(dialog, IDC_CONSENT_DETAIL, detail.c_str());
    CheckDlgButton(dialog, IDC_CONSENT_REMEMBER, BST_CHECKED);  // remembered answers are the default
    SendDlgItemMessageW(dialog, IDC_CONSENT_ICON, STM_SETICON,
                        reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_QUESTION)), 0);

    // The site in large bold letters.
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0)), sizeof font, &font);
    font.lfWeight = FW_BOLD;
    // The multiplication goes first to lose less in the integer division: -12 becomes -84 / 5 =
    // -16. The sign survives, so a negative value still means character height.
    font.lfHeight = font.lfHeight * 7 / 5;
    originFont_.reset(CreateFontIndirectW(&font));
    // WM_SETFONT does not hand over the font, so originFont_ keeps it for as long as the control
    // uses it. If none could be made, the site stays in the dialog's font.
    if (originFont_) {
        SendDlgItemMessageW(dialog, IDC_CONSENT_ORIGIN, WM_SETFONT, reinterpret_cast<WPARAM>(originFont_.get()), FALSE);
    }
    layOut();
}

// Works downwards with `y` as the top of the next control. Left edges and widths come from the
// template; only vertical positions and the labels' heights change.
void ConsentDialog::layOut() {
    const HWND dialog = window_.get();
    const POINT margin = pixels(dialog, 7, 7);
    const int gap = pixels(dialog, 0, 5).y;
    int y = margin.y;
    for (const int id : kStacked) {
        const HWND control = GetDlgItem(dialog, id);
        const std::wstring text = controlText(control);
        // A hidden control does not advance `y`, so the next one closes up and no hole is left.
        if (text.empty()) {
            ShowWindow(control, SW_HIDE);
            continue;
        }
        const RECT rect = controlRect(dialog, id);
        const int width = rect.right - rect.left;
        // The detail and the box keep their template's height; a label takes its text's.
        const bool label = id != IDC_CONSENT_DETAIL && id != IDC_CONSENT_REMEMBER;
        const int height = label ? textHeight(control, text, width) : rect.bottom - rect.top;
        SetWindowPos(control, nullptr, rect.left, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
        y += height + gap;
    }
    // Together with the gap after the last control this puts two gaps above the buttons, which
    // share one row.
    y += gap;
    int bottom = y;
    for (const int id : {IDC_CONSENT_ALLOW, IDC_CONSENT_DENY}) {
        const RECT rect = controlRect(dialog, id);
        SetWindowPos(GetDlgItem(dialog, id), nullptr, rect.left, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        bottom = y + (rect.bottom - rect.top);
    }
    RECT client{};
    GetClientRect(dialog, &client);
    // This is the client area wanted; AdjustWindowRectEx widens it by the caption and borders,
    // because SetWindowPos takes the outer size.
    RECT frame{0, 0, client.right, bottom + margin.y};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_EXSTYLE)));
    // Centred on the work area at its new height.
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    // On a work area 1040 pixels high, a dialog of 300 starts (1040 - 300) / 2 = 370 below its
    // top.
    SetWindowPos(dialog, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void ConsentDialog::finish(Result result) {
    // The hidden window exists until the owner destroys the object, so a second command could
    // still come; it must not answer again.
    if (finished_) return;
    finished_ = true;
    // The box is ticked even when it has no text and is hidden, so the tick alone is not enough:
    // without a text, or when dismissed, nothing is to be remembered.
    const bool remember =
        result != Result::dismissed && IsDlgButtonChecked(window_.get(), IDC_CONSENT_REMEMBER) == BST_CHECKED &&
        !texts_.remember.empty();
    // Hidden, not destroyed, because this still runs inside the dialog's own procedure.
    ShowWindow(window_.get(), SW_HIDE);
    answered_(result, remember);
}

}  // namespace lumivane::win32
