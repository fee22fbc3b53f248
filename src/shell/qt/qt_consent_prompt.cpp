#include "shell/qt/qt_consent_prompt.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include "shell/consent_texts.h"
#include "shell/qt/consent_dialog.h"

namespace lumivane {
namespace {

struct Reply {
    ConsentAnswer answer = ConsentAnswer::deny;
    bool remember = false;
};

struct Question {
    explicit Question(desktop::QuestionTexts texts) : texts(std::move(texts)) {}
    const desktop::QuestionTexts texts;
    std::optional<Reply> reply;      // under State::mutex; the first answer stays
    QPointer<ConsentDialog> dialog;  // user-interface thread only
};

}  // namespace

// What the request threads and the user-interface thread share. The calls queued for the
// user-interface thread hold it, so that it outlives the prompt while they wait; it holds no Qt
// object, so that whichever thread lets it go last may do so.
struct QtConsentPrompt::State : std::enable_shared_from_this<State> {
    explicit State(bool traditionalChinese) : traditionalChinese(traditionalChinese) {}

    const bool traditionalChinese;
    QThread* const uiThread = QThread::currentThread();
    std::mutex mutex;
    std::condition_variable answered;
    bool closed = false;
    // Shown and not yet closed, oldest first; user-interface thread only.
    std::vector<std::shared_ptr<Question>> shown;

    bool onUiThread() const { return QThread::currentThread() == uiThread; }

    // A request thread's question: shown on the user-interface thread, waited for up to `timeout`.
    Reply ask(desktop::QuestionTexts texts, std::chrono::milliseconds timeout) {
        {
            std::lock_guard lock(mutex);
            if (closed) return {};
        }
        // On the user-interface thread itself only a nested event loop could answer; none runs.
        QCoreApplication* application = QCoreApplication::instance();
        if (onUiThread() || !application) return {};
        auto question = std::make_shared<Question>(std::move(texts));
        QMetaObject::invokeMethod(
            application, [self = shared_from_this(), question] { self->show(question); }, Qt::QueuedConnection);
        std::unique_lock lock(mutex);
        const bool ended = answered.wait_for(lock, timeout, [&] { return question->reply.has_value() || closed; });
        if (!question->reply) question->reply = Reply{ended ? ConsentAnswer::deny : ConsentAnswer::timedOut, false};
        const Reply reply = *question->reply;
        lock.unlock();
        // Answered otherwise than in its dialog (its time passed, the agent stops): the dialog goes.
        QMetaObject::invokeMethod(
            application, [self = shared_from_this(), question] { self->dismiss(question); }, Qt::QueuedConnection);
        return reply;
    }

    // Records the answer unless one was given already.
    void settle(Question& question, Reply reply) {
        {
            std::lock_guard lock(mutex);
            if (question.reply) return;
            question.reply = reply;
        }
        answered.notify_all();
    }

    void show(const std::shared_ptr<Question>& question) {
        {
            std::lock_guard lock(mutex);
            if (question->reply || closed) return;  // answered before it could be shown
        }
        auto* dialog = new ConsentDialog(question->texts);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        question->dialog = dialog;
        QObject::connect(dialog, &QDialog::finished, dialog,
                         [self = shared_from_this(), question, dialog](int result) {
                             const bool allowed = result == ConsentDialog::allowed;
                             self->settle(*question,
                                          {allowed ? ConsentAnswer::allow : ConsentAnswer::deny, dialog->remember()});
                             self->dismiss(question);
                         });
        // A question that comes while others are open shows beside the last one, not over it.
        if (!shown.empty() && shown.back()->dialog) {
            dialog->adjustSize();
            dialog->move(shown.back()->dialog->pos() + QPoint(32, 32));
        }
        shown.push_back(question);
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    }

    // Takes the question's dialog away, if it is still there.
    void dismiss(const std::shared_ptr<Question> question) {
        std::erase_if(shown, [&](const std::shared_ptr<Question>& open) { return open == question; });
        if (ConsentDialog* dialog = question->dialog) {
            question->dialog = nullptr;
            QObject::disconnect(dialog, &QDialog::finished, nullptr, nullptr);
            dialog->close();  // and deletes it
        }
    }
};

QtConsentPrompt::QtConsentPrompt(bool traditionalChinese) : state_(std::make_shared<State>(traditionalChinese)) {}

QtConsentPrompt::~QtConsentPrompt() { close(); }

SiteDecision QtConsentPrompt::askSite(const SiteQuestion& question, std::chrono::milliseconds timeout) {
    const Reply reply = state_->ask(desktop::siteQuestionTexts(question, state_->traditionalChinese), timeout);
    return {reply.answer, reply.remember && question.canRemember};
}

ConsentAnswer QtConsentPrompt::confirm(const OperationQuestion& question, std::chrono::milliseconds timeout) {
    return state_->ask(desktop::operationQuestionTexts(question, state_->traditionalChinese), timeout).answer;
}

void QtConsentPrompt::close() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->answered.notify_all();
    // Each waiting thread has its dialog dismissed; on the user-interface thread they go at once,
    // since its event loop may not run again.
    if (!state_->onUiThread()) return;
    const std::vector<std::shared_ptr<Question>> shown = state_->shown;
    for (const std::shared_ptr<Question>& question : shown) state_->dismiss(question);
}

std::vector<ConsentDialog*> QtConsentPrompt::openDialogs() const {
    std::vector<ConsentDialog*> dialogs;
    for (const std::shared_ptr<Question>& question : state_->shown) {
        if (question->dialog) dialogs.push_back(question->dialog);
    }
    return dialogs;
}

}  // namespace lumivane
