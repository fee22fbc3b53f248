// The consent prompt of the Qt shell: a request thread's question becomes a ConsentDialog on the
// user-interface thread, in front of every window, while the request thread waits for the answer
// up to the question's time. Questions that come together are shown side by side, each in a
// dialog of its own, so none is lost; a dialog whose time has passed closes itself.
#pragma once

#include <memory>
#include <vector>

#include "sessions/consent.h"

namespace lumivane {

class ConsentDialog;

class QtConsentPrompt : public ConsentPrompt {
public:
    // Made on the user-interface thread, whose event loop shows the dialogs.
    explicit QtConsentPrompt(bool traditionalChinese);
    ~QtConsentPrompt() override;
    QtConsentPrompt(const QtConsentPrompt&) = delete;
    QtConsentPrompt& operator=(const QtConsentPrompt&) = delete;

    SiteDecision askSite(const SiteQuestion& question, std::chrono::milliseconds timeout) override;
    ConsentAnswer confirm(const OperationQuestion& question, std::chrono::milliseconds timeout) override;
    // Every open question is denied and its dialog closed; later questions are denied at once.
    // Also the way out once the event loop has ended, when no dialog could be answered.
    void close() override;

    // The dialogs shown now, oldest first. User-interface thread only.
    std::vector<ConsentDialog*> openDialogs() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    bool traditionalChinese_;
};

}  // namespace lumivane
