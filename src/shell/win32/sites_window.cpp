/*
 * Shows the consent gate's records as rows of a list view and passes the user's choice to forget
 * one back to the gate. The dialog procedure ties the window to its object at WM_INITDIALOG and
 * hands messages to handle(), which sets up the columns, refreshes on the timer and follows the
 * selection. records_ is the copy the rows were built from, and a row carries its index there as
 * lParam, so selected() can turn a row back into a record. Until create() has succeeded, show()
 * does nothing.
 */
#include "shell/win32/sites_window.h"

#include <commctrl.h>

#include <optional>
#include <string>

#include "platform/windows/wide.h"
#include "shell/consent_texts.h"

namespace lumivane::win32 {
namespace {

// Fills a column after the first; the row must exist already, since LVM_SETITEMTEXTW only changes
// an item.
void setItemText(HWND list, int row, int column, const std::string& text) {
    std::wstring wide = windows::widen(text);
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = wide.data();
    SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

}  // namespace

SitesWindow::SitesWindow(HINSTANCE instance, ConsentGate& gate, bool traditionalChinese)
    : instance_(instance), gate_(gate), traditionalChinese_(traditionalChinese) {}

bool SitesWindow::create() {
    // The list view class has to be registered before the dialog is made, because the template's
    // list is created from it.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    const HWND made = CreateDialogParamW(instance_, MAKEINTRESOURCEW(IDD_SITES), nullptr, dialogProc,
                                         reinterpret_cast<LPARAM>(this));
    // A dialog that failed after WM_INITDIALOG is destroyed already, so its handle is given up
    // without destroying it again.
    if (!made) static_cast<void>(window_.release());
    return made != nullptr;
}

INT_PTR CALLBACK SitesWindow::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) SetWindowLongPtrW(window, DWLP_USER, lParam);
    auto* self = reinterpret_cast<SitesWindow*>(GetWindowLongPtrW(window, DWLP_USER));
    if (!self) return FALSE;
    if (message == WM_INITDIALOG && !self->window_) self->window_.reset(window);
    return self->handle(message, wParam, lParam);
}

INT_PTR SitesWindow::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            initialize();
            return TRUE;
        case WM_TIMER:
            if (wParam == kRefreshTimer) refresh();
            return TRUE;
        case WM_NOTIFY: {
            const auto* notice = reinterpret_cast<const NMHDR*>(lParam);
            if (notice->idFrom == IDC_SITES_LIST && notice->code == LVN_ITEMCHANGED) updateButtons();
            return FALSE;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_SITES_FORGET:
                    forgetSelected();
                    return TRUE;
                case IDOK:
                case IDCANCEL:
                    hide();
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

void SitesWindow::initialize() {
    const desktop::SitesWindowTexts& texts = desktop::sitesWindowTexts(traditionalChinese_);
    const HWND dialog = window_.get();
    SetWindowTextW(dialog, windows::widen(texts.title).c_str());
    SetDlgItemTextW(dialog, IDC_SITES_FORGET, windows::widen(texts.forget).c_str());
    SetDlgItemTextW(dialog, IDOK, windows::widen(texts.close).c_str());
    const HWND rows = list();
    SendMessageW(rows, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    RECT area{};
    GetClientRect(rows, &area);
    // Room for a vertical scroll bar is set aside, so the columns still fit when the rows
    // overflow. The last column takes up the rounding: a width of 401 gives 200, 80 and 121.
    const int width = area.right - area.left - GetSystemMetrics(SM_CXVSCROLL);
    const struct {
        const char* text;
        int width;
    } columns[] = {{texts.originColumn, width / 2}, {texts.answerColumn, width / 5},
                   {texts.sourceColumn, width - width / 2 - width / 5}};
    for (int i = 0; i < 3; ++i) {
        std::wstring title = windows::widen(columns[i].text);
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.pszText = title.data();
        column.cx = columns[i].width;
        column.iSubItem = i;
        SendMessageW(rows, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
    refresh();
}

void SitesWindow::show() {
    if (!window_) return;
    refresh();
    SetTimer(window_.get(), kRefreshTimer, kRefreshInterval, nullptr);
    ShowWindow(window_.get(), SW_SHOW);
    SetForegroundWindow(window_.get());
}

void SitesWindow::hide() {
    // A hidden window needs no polling: show() reads the list afresh before it starts the timer
    // again.
    KillTimer(window_.get(), kRefreshTimer);
    ShowWindow(window_.get(), SW_HIDE);
}

void SitesWindow::refresh() {
    std::vector<SiteRecord> records = gate_.sites();
    // Unchanged records leave the rows alone, so the timer does not disturb the scroll position.
    // listed_ lets the first call through even with no records, so that updateButtons() runs and
    // disables the Forget button.
    if (listed_ && records == records_) return;
    const SiteRecord* was = selected();
    // A copy, since selected() points into records_, which is replaced next.
    const std::optional<SiteRecord> keep = was ? std::optional<SiteRecord>(*was) : std::nullopt;
    records_ = std::move(records);
    listed_ = true;
    const HWND rows = list();
    SendMessageW(rows, LVM_DELETEALLITEMS, 0, 0);
    for (size_t i = 0; i < records_.size(); ++i) {
        const SiteRecord& record = records_[i];
        std::wstring origin = windows::widen(record.origin);
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = static_cast<int>(i);
        item.pszText = origin.data();
        item.lParam = static_cast<LPARAM>(i);
        const int row = static_cast<int>(SendMessageW(rows, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        setItemText(rows, row, 1, desktop::standingText(record.standing, traditionalChinese_));
        setItemText(rows, row, 2, desktop::sourceText(record.source, traditionalChinese_));
        // The standing is left out of the match: a record whose answer changed stays selected,
        // while one that is gone leaves nothing selected.
        if (keep && record.origin == keep->origin && record.source == keep->source) {
            ListView_SetItemState(rows, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        }
    }
    updateButtons();
}

const SiteRecord* SitesWindow::selected() const {
    if (!window_) return nullptr;
    const int row = static_cast<int>(SendMessageW(list(), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (row < 0) return nullptr;
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    if (!SendMessageW(list(), LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return nullptr;
    const auto index = static_cast<size_t>(item.lParam);
    // Between replacing records_ and rebuilding the rows, refresh() leaves old indexes in the
    // list; one past the end gives null here.
    return index < records_.size() ? &records_[index] : nullptr;
}

void SitesWindow::updateButtons() {
    const SiteRecord* record = selected();
    EnableWindow(GetDlgItem(window_.get(), IDC_SITES_FORGET),
                 record && record->source != SiteSource::installation ? TRUE : FALSE);
}

void SitesWindow::forgetSelected() {
    const SiteRecord* record = selected();
    // Tested here as well as in updateButtons(), because this method is public and can be called
    // without the button.
    if (!record || record->source == SiteSource::installation) return;
    gate_.forget(record->origin);
    refresh();
}

}  // namespace lumivane::win32
