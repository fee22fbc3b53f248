// The consent prompt of the Win32 shell: a request thread's question is posted to a message
// window of the user-interface thread, which shows it in a ConsentDialog, while the request
// thread waits for the answer up to the question's time. Questions that come together are shown
// side by side, each in a dialog of its own, so none is lost; a dialog whose time has passed
// closes itself.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "sessions/consent.h"
#include "shell/win32/window_handles.h"

namespace lumivane::win32 {

class Win32ConsentPrompt : public ConsentPrompt {
public:
    // Posted to the message window: questions wait to be shown; answers wait to close dialogs.
    static constexpr UINT kShowMessage = WM_APP + 20;
    static constexpr UINT kAnsweredMessage = WM_APP + 21;

    // Made on the user-interface thread, whose message loop shows the dialogs. Without its
    // message window (see created) every question is refused.
    Win32ConsentPrompt(HINSTANCE instance, bool traditionalChinese);
    ~Win32ConsentPrompt() override;
    Win32ConsentPrompt(const Win32ConsentPrompt&) = delete;
    Win32ConsentPrompt& operator=(const Win32ConsentPrompt&) = delete;

    bool created() const { return window_ != nullptr; }

    SiteDecision askSite(const SiteQuestion& question, std::chrono::milliseconds timeout) override;
    ConsentAnswer confirm(const OperationQuestion& question, std::chrono::milliseconds timeout) override;
    // Every open question is denied and its dialog closed; later questions are denied at once.
    void close() override;

    // The dialogs shown now, oldest first. User-interface thread only.
    std::vector<HWND> openDialogs() const;

private:
    struct State;
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    std::shared_ptr<State> state_;
    // Last: the window goes first, while the state its procedure reads is still there.
    UniqueWindow window_;
};

}  // namespace lumivane::win32
