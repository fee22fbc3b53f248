// The Sites window of the tray menu (template 331): every origin with an answer (from the
// installation, the user's remembered answers, this run) and forgetting the selected one. The
// installation's approvals cannot be forgotten here. A modeless dialog, hidden until the menu
// shows it; while shown, it reads the list again every few seconds, since questions answered
// meanwhile and lumivane-admin change it.
#pragma once

#include <windows.h>

#include <vector>

#include "sessions/consent_gate.h"
#include "shell/win32/resource.h"
#include "shell/win32/window_handles.h"

namespace lumivane::win32 {

class SitesWindow {
public:
    static constexpr UINT_PTR kRefreshTimer = 1;
    static constexpr UINT kRefreshInterval = 2000;  // milliseconds

    SitesWindow(HINSTANCE instance, ConsentGate& gate, bool traditionalChinese);
    SitesWindow(const SitesWindow&) = delete;
    SitesWindow& operator=(const SitesWindow&) = delete;

    // Creates the dialog from its template, hidden. False when it cannot be made.
    bool create();
    void show();
    // Reads the list again; the selected origin stays selected.
    void refresh();
    // Button 1021: forgets the selected origin.
    void forgetSelected();

    HWND window() const { return window_.get(); }
    HWND list() const { return GetDlgItem(window_.get(), IDC_SITES_LIST); }

private:
    static INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    void initialize();
    // The record of the selected row, or null.
    const SiteRecord* selected() const;
    void updateButtons();
    void hide();

    HINSTANCE instance_;
    ConsentGate& gate_;
    bool traditionalChinese_;
    std::vector<SiteRecord> records_;
    bool listed_ = false;
    // Last: the window goes first, while what its procedure reads is still there.
    UniqueWindow window_;
};

}  // namespace lumivane::win32
