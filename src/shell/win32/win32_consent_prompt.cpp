#include "shell/win32/win32_consent_prompt.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "shell/consent_texts.h"
#include "shell/win32/consent_dialog.h"

namespace lumivane::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"Lumivane45.ConsentPrompt";

struct Reply {
    ConsentAnswer answer = ConsentAnswer::deny;
    bool remember = false;
};

struct Question {
    explicit Question(desktop::QuestionTexts texts) : texts(std::move(texts)) {}
    desktop::QuestionTexts texts;
    std::optional<Reply> reply;              // under State::mutex; the first answer stays
    std::unique_ptr<ConsentDialog> dialog;  // user-interface thread only
};

}  // namespace

// What the request threads and the user-interface thread share.
struct Win32ConsentPrompt::State {
    State(HINSTANCE instance, bool traditionalChinese) : instance(instance), traditionalChinese(traditionalChinese) {}

    const HINSTANCE instance;
    const bool traditionalChinese;
    const DWORD uiThread = GetCurrentThreadId();
    std::mutex mutex;
    std::condition_variable answered;
    bool closed = false;
    HWND window = nullptr;                         // the message window, while it is there
    std::deque<std::shared_ptr<Question>> toShow;  // posted, not yet shown
    // Shown and not yet closed, oldest first; user-interface thread only.
    std::vector<std::shared_ptr<Question>> shown;

    // Posts `message` to the message window; false when it is gone. Under `mutex`.
    bool post(UINT message) const { return window && PostMessageW(window, message, 0, 0); }

    // A request thread's question: shown on the user-interface thread, waited for up to `timeout`.
    Reply ask(desktop::QuestionTexts texts, std::chrono::milliseconds timeout) {
        // On the user-interface thread itself nothing could answer while it waits.
        if (GetCurrentThreadId() == uiThread) return {};
        auto question = std::make_shared<Question>(std::move(texts));
        std::unique_lock lock(mutex);
        if (closed) return {};
        toShow.push_back(question);
        if (!post(kShowMessage)) return {};
        const bool ended = answered.wait_for(lock, timeout, [&] { return question->reply.has_value() || closed; });
        if (!question->reply) question->reply = Reply{ended ? ConsentAnswer::deny : ConsentAnswer::timedOut, false};
        // Answered otherwise than in its dialog (its time passed, the agent stops): the dialog goes.
        post(kAnsweredMessage);
        return *question->reply;
    }

    void settle(Question& question, Reply reply) {
        {
            std::lock_guard lock(mutex);
            if (question.reply) return;
            question.reply = reply;
        }
        answered.notify_all();
    }

    // The questions posted since: each in a dialog of its own, unless answered meanwhile.
    void showPosted() {
        std::deque<std::shared_ptr<Question>> posted;
        {
            std::lock_guard lock(mutex);
            posted.swap(toShow);
            if (closed) return;
        }
        for (const std::shared_ptr<Question>& question : posted) {
            {
                std::lock_guard lock(mutex);
                if (question->reply) continue;
            }
            Question* asked = question.get();
            question->dialog = std::make_unique<ConsentDialog>(
                instance, question->texts, [this, asked](ConsentDialog::Result result, bool remember) {
                    settle(*asked, {result == ConsentDialog::Result::allowed ? ConsentAnswer::allow : ConsentAnswer::deny,
                                    remember});
                    // The dialog goes after its procedure has returned.
                    std::lock_guard lock(mutex);
                    post(kAnsweredMessage);
                });
            const HWND previous = shown.empty() ? nullptr : shown.back()->dialog->window();
            if (!question->dialog->create(previous)) {
                settle(*question, {});
                continue;
            }
            shown.push_back(question);
        }
    }

    // Closes the dialogs of the questions answered, or all when the prompt is closed.
    void closeAnswered() {
        std::vector<std::shared_ptr<Question>> done;
        {
            std::lock_guard lock(mutex);
            std::erase_if(shown, [&](const std::shared_ptr<Question>& question) {
                if (!question->reply && !closed) return false;
                done.push_back(question);
                return true;
            });
        }
        for (const std::shared_ptr<Question>& question : done) question->dialog.reset();
    }
};

Win32ConsentPrompt::Win32ConsentPrompt(HINSTANCE instance, bool traditionalChinese)
    : state_(std::make_shared<State>(instance, traditionalChinese)) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);  // fails harmlessly once the class is there
    window_.reset(
        CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, state_.get()));
    std::lock_guard lock(state_->mutex);
    state_->window = window_.get();
}

Win32ConsentPrompt::~Win32ConsentPrompt() {
    close();
    std::lock_guard lock(state_->mutex);
    state_->window = nullptr;
}

LRESULT CALLBACK Win32ConsentPrompt::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state && message == kShowMessage) {
        state->showPosted();
        return 0;
    }
    if (state && message == kAnsweredMessage) {
        state->closeAnswered();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

SiteDecision Win32ConsentPrompt::askSite(const SiteQuestion& question, std::chrono::milliseconds timeout) {
    const Reply reply = state_->ask(desktop::siteQuestionTexts(question, state_->traditionalChinese), timeout);
    return {reply.answer, reply.remember && question.canRemember};
}

ConsentAnswer Win32ConsentPrompt::confirm(const OperationQuestion& question, std::chrono::milliseconds timeout) {
    return state_->ask(desktop::operationQuestionTexts(question, state_->traditionalChinese), timeout).answer;
}

void Win32ConsentPrompt::close() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->answered.notify_all();
    // On the user-interface thread the dialogs go at once, since its message loop may not run
    // again; elsewhere each waiting thread has its own closed.
    if (GetCurrentThreadId() == state_->uiThread) state_->closeAnswered();
}

std::vector<HWND> Win32ConsentPrompt::openDialogs() const {
    std::vector<HWND> dialogs;
    for (const std::shared_ptr<Question>& question : state_->shown) dialogs.push_back(question->dialog->window());
    return dialogs;
}

}  // namespace lumivane::win32
