// The activity-log window: a modeless dialog (template 318), hidden until the tray menu shows
// it, that keeps the most recent lines of the log and the traffic dumps.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/log_lines.h"
#include "shell/win32/window_handles.h"

namespace lumivane::win32 {

class LogWindow {
public:
    // Posted to the window to show the lines kept since the last redraw.
    static constexpr UINT kRefreshMessage = WM_APP + 1;

    explicit LogWindow(HINSTANCE instance) : instance_(instance) {}
    LogWindow(const LogWindow&) = delete;
    LogWindow& operator=(const LogWindow&) = delete;

    // Creates the dialog from its template, hidden, with no owner. False when it cannot be made.
    bool create();
    HWND window() const { return window_.get(); }

    // Adds one finished line (or a block of several) under the rule of LogLines and shows the
    // result at once. User-interface thread only.
    void appendLine(std::string_view line);
    // The same from any thread: the line is kept at once and shown by the user-interface thread
    // when it next runs its messages. One redraw waits in the queue at a time; it shows every
    // line kept until it runs.
    void postLine(std::string_view line);

    void show();
    // Button 1001: empties the window.
    void OnClear();
    // Button 1002: selects the whole text and copies it to the clipboard.
    void OnCopy();

    // The edit control's text: every line followed by CR LF.
    std::wstring text() const;

private:
    static INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    void keep(std::string_view line);
    void refresh();

    HINSTANCE instance_;
    // The kept lines, shared with the threads that post lines.
    std::mutex linesMutex_;
    LogLines lines_;
    std::atomic<bool> refreshPosted_{false};
    // Last: the window goes first, while what its procedure reads is still there.
    UniqueWindow window_;
};

}  // namespace lumivane::win32
