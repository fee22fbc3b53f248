// The dialog of every question the agent asks the user (template 330), modeless and in front of
// every window: the site in large bold letters as the browser sent it, the question, what it
// concerns, and Allow / Deny (with "remember my answer" where the answer can be kept). Deny is the
// default button, so that a key meant for the page never allows anything.
#pragma once

#include <windows.h>

#include <functional>

#include "shell/consent_texts.h"
#include "shell/win32/window_handles.h"

namespace lumivane::win32 {

class ConsentDialog {
public:
    // How the dialog was answered: Allow, Deny, or closed without either (Esc, the close box),
    // which refuses this once.
    enum class Result { dismissed, allowed, denied };
    // Called once, from the dialog's procedure, when the user answered; the window is hidden by
    // then, and the owner destroys the object later (not from inside the call).
    using Answered = std::function<void(Result result, bool remember)>;

    ConsentDialog(HINSTANCE instance, desktop::QuestionTexts texts, Answered answered);
    ConsentDialog(const ConsentDialog&) = delete;
    ConsentDialog& operator=(const ConsentDialog&) = delete;

    // Makes the dialog and shows it in front, beside `previous` (another open question) when
    // given. False when it cannot be made.
    bool create(HWND previous);
    HWND window() const { return window_.get(); }

private:
    static INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    void initialize();
    // Hides the controls without text and stacks the others; sizes the dialog to them.
    void layOut();
    void finish(Result result);

    HINSTANCE instance_;
    desktop::QuestionTexts texts_;
    Answered answered_;
    bool finished_ = false;
    UniqueFont originFont_;
    // Last: the window goes first, while what its procedure reads is still there.
    UniqueWindow window_;
};

}  // namespace lumivane::win32
