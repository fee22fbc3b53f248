// The consent dialogs of the Qt shell: questions from request threads shown as dialogs on the
// user-interface thread and answered there (allow, deny, remember), a question whose time passes,
// the agent's end while questions are open, several questions at once; and the Sites window.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "app/logger.h"
#include "app/site_list.h"
#include "sessions/consent_gate.h"
#include "shell/consent_texts.h"
#include "shell/qt/consent_dialog.h"
#include "shell/qt/qt_consent_prompt.h"
#include "shell/qt/qt_test_util.h"
#include "shell/qt/sites_window.h"
#include "support/agent_process.h"

using namespace lumivane;
using lumivane::test::processUntil;
using namespace std::chrono_literals;

namespace {

// Longer than the 10 seconds of processUntil, so a dialog that never appears fails the wait first
// and is not mistaken for a question that timed out.
constexpr std::chrono::milliseconds kLong = 60s;

// A question asked from a thread of its own, as a request thread asks it.
template <typename Answer>
std::future<Answer> askFromThread(std::function<Answer()> ask) {
    // The async policy is needed: a deferred call would not start until get(), its future would
    // never report ready, and await() could not finish its wait. The future's destructor also
    // joins the thread, so a prompt declared before the future outlives the question even when an
    // ASSERT leaves the test early.
    return std::async(std::launch::async, std::move(ask));
}

// The prompt is captured by reference and must outlive the future; the origin is copied, because
// the thread may run after the caller's string is gone. The flag beside the origin is false just
// for "null", the case in which the dialog has no remember box.
std::future<SiteDecision> askSite(QtConsentPrompt& prompt, const std::string& origin,
                                  std::chrono::milliseconds timeout = kLong) {
    return askFromThread<SiteDecision>(
        [&prompt, origin, timeout] { return prompt.askSite({origin, origin != "null"}, timeout); });
}

// Runs the event loop until the future is ready; its value.
template <typename T>
T await(std::future<T>& future) {
    // The dialogs live on this thread, so a bare get() would stop the event loop that has to show
    // and answer them. When the 10 seconds pass, the check fails but get() still waits for the
    // question to end. It also empties the future, so await each one once.
    EXPECT_TRUE(processUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
    return future.get();
}

// Waits for exactly `count` open dialogs and returns the last in the prompt's list, or null when
// none is open. A wrong count is only a non-fatal failure, so callers assert on the pointer before
// using it.
ConsentDialog* waitForDialogs(QtConsentPrompt& prompt, size_t count) {
    EXPECT_TRUE(processUntil([&] { return prompt.openDialogs().size() == count; }))
        << prompt.openDialogs().size() << " dialogs open";
    return prompt.openDialogs().empty() ? nullptr : prompt.openDialogs().back();
}

}  // namespace

TEST(ConsentPrompt, TheSiteQuestionIsAnsweredInItsDialog) {
    enum class Click { allow, deny, closeBox, enterKey };
    const struct {
        Click click;
        bool remember;  // the box as the user leaves it
        ConsentAnswer answer;
        bool remembered;
    } cases[] = {
        {Click::allow, true, ConsentAnswer::allow, true},
        {Click::allow, false, ConsentAnswer::allow, false},
        {Click::deny, true, ConsentAnswer::deny, true},
        {Click::deny, false, ConsentAnswer::deny, false},
        // Closing the window refuses this once; nothing is kept.
        {Click::closeBox, true, ConsentAnswer::deny, false},
        // Deny is the default button: a key meant for the page refuses.
        {Click::enterKey, true, ConsentAnswer::deny, true},
    };
    for (const auto& c : cases) {
        // The trace number names the failing case: the click's position times ten plus the box, so
        // deny with the box cleared is 10 and Return with it checked is 31.
        SCOPED_TRACE(static_cast<int>(c.click) * 10 + c.remember);
        QtConsentPrompt prompt(false);
        auto answer = askSite(prompt, "https://bank.example:8443");
        ConsentDialog* dialog = waitForDialogs(prompt, 1);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_NE(dialog->windowFlags() & Qt::WindowStaysOnTopHint, 0);
        EXPECT_EQ(dialog->originLabel().text(), QStringLiteral("https://bank.example:8443"));
        // A label that detects its format by itself would render markup found in the text; as
        // plain text the origin appears character for character.
        EXPECT_EQ(dialog->originLabel().textFormat(), Qt::PlainText);
        EXPECT_TRUE(dialog->questionLabel().text().startsWith(QStringLiteral("https://bank.example:8443 wants to use")));
        ASSERT_NE(dialog->rememberBox(), nullptr);
        EXPECT_TRUE(dialog->rememberBox()->isChecked());  // remembered answers are the default
        EXPECT_TRUE(dialog->denyButton().isDefault());
        // Set before the click, since the click ends the question and the answer takes the state
        // of the box at that moment.
        dialog->rememberBox()->setChecked(c.remember);
        switch (c.click) {
            case Click::allow: QTest::mouseClick(&dialog->allowButton(), Qt::LeftButton); break;
            case Click::deny: QTest::mouseClick(&dialog->denyButton(), Qt::LeftButton); break;
            case Click::closeBox: dialog->close(); break;
            // The key goes to the dialog, not to a button; QDialog turns Return into a click on
            // its default button. The answer therefore carries the checked box, whereas closing
            // the window drops it.
            case Click::enterKey: QTest::keyClick(dialog, Qt::Key_Return); break;
        }
        const SiteDecision decision = await(answer);
        EXPECT_EQ(decision.answer, c.answer);
        EXPECT_EQ(decision.remember, c.remembered);
        // The answer can reach the asking thread before the dialog has left the list, so its
        // disappearance is waited for separately.
        EXPECT_TRUE(processUntil([&] { return prompt.openDialogs().empty(); }));
    }
}

TEST(ConsentPrompt, ANullOriginIsAskedWithoutTheRememberBoxInChinese) {
    QtConsentPrompt prompt(true);
    auto answer = askSite(prompt, "null");
    ConsentDialog* dialog = waitForDialogs(prompt, 1);
    ASSERT_NE(dialog, nullptr);
    // The expected texts come from the same function for the same question, so this test checks
    // that the dialog places them, not how they are worded.
    const desktop::QuestionTexts texts = desktop::siteQuestionTexts({"null", false}, true);
    EXPECT_EQ(dialog->originLabel().text(), QStringLiteral("null"));
    EXPECT_EQ(dialog->questionLabel().text(), QString::fromStdString(texts.question));
    EXPECT_EQ(dialog->windowTitle(), QString::fromStdString(texts.title));
    EXPECT_EQ(dialog->allowButton().text(), QString::fromStdString(texts.allow));
    EXPECT_EQ(dialog->rememberBox(), nullptr);
    bool noteShown = false;
    // The note is looked for among all labels of the dialog, and one match is enough.
    for (const QLabel* label : dialog->findChildren<QLabel*>()) noteShown |= label->text() == QString::fromStdString(texts.note);
    EXPECT_TRUE(noteShown);
    dialog->allowButton().click();
    const SiteDecision decision = await(answer);
    EXPECT_EQ(decision.answer, ConsentAnswer::allow);
    // Allowing without a box must not count as remembered, although a box, where there is one,
    // starts checked.
    EXPECT_FALSE(decision.remember);
}

TEST(ConsentPrompt, AnOperationIsConfirmedWithItsDetail) {
    QtConsentPrompt prompt(false);
    const OperationQuestion question{"https://shop.example", "CAPI", "CAPI_ExportPKCS12", Operation::replacesFile,
                                     "/home/user/keys/mine.pfx"};
    // Both answers go through one prompt. The wait at the end of each round matters: with the
    // first dialog still listed, the next round could pick up the old one.
    for (const bool allow : {true, false}) {
        auto answer =
            askFromThread<ConsentAnswer>([&prompt, question] { return prompt.confirm(question, kLong); });
        ConsentDialog* dialog = waitForDialogs(prompt, 1);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->originLabel().text(), QStringLiteral("https://shop.example"));
        EXPECT_TRUE(dialog->questionLabel().text().contains(QStringLiteral("replace the existing file")));
        EXPECT_TRUE(dialog->questionLabel().text().contains(QStringLiteral("CAPI CAPI_ExportPKCS12")));
        ASSERT_NE(dialog->detailView(), nullptr);
        EXPECT_EQ(dialog->detailView()->toPlainText(), QStringLiteral("/home/user/keys/mine.pfx"));
        EXPECT_EQ(dialog->rememberBox(), nullptr);
        (allow ? dialog->allowButton() : dialog->denyButton()).click();
        EXPECT_EQ(await(answer), allow ? ConsentAnswer::allow : ConsentAnswer::deny);
        EXPECT_TRUE(processUntil([&] { return prompt.openDialogs().empty(); }));
    }
}

// The 300 ms have to cover opening the dialog and seeing it here, yet end the question soon after.
// Nobody clicks, so the answer must be timedOut rather than deny, and the dialog has to go by
// itself.
TEST(ConsentPrompt, AQuestionWhoseTimePassesClosesItsDialog) {
    QtConsentPrompt prompt(false);
    auto answer = askSite(prompt, "https://slow.example", 300ms);
    ASSERT_NE(waitForDialogs(prompt, 1), nullptr);
    const SiteDecision decision = await(answer);
    EXPECT_EQ(decision.answer, ConsentAnswer::timedOut);
    EXPECT_FALSE(decision.remember);
    EXPECT_TRUE(processUntil([&] { return prompt.openDialogs().empty(); }));
}

TEST(ConsentPrompt, SeveralQuestionsAtOnceEachGetTheirOwnDialogAndAnswer) {
    QtConsentPrompt prompt(false);
    auto first = askSite(prompt, "https://one.example");
    // Waiting here makes the first question open before the others are asked. The next two start
    // on threads of their own and may open in either order, so the dialogs are told apart by
    // content below.
    ASSERT_NE(waitForDialogs(prompt, 1), nullptr);
    auto second = askSite(prompt, "https://two.example");
    auto third =
        askFromThread<ConsentAnswer>([&prompt] {
            return prompt.confirm({"https://one.example", "PKCS11", "Sign", Operation::signsOrDecrypts, "text"}, kLong);
        });
    ASSERT_NE(waitForDialogs(prompt, 3), nullptr);
    // A copy of the list, since the prompt's own shrinks with each answer.
    const std::vector<ConsentDialog*> dialogs = prompt.openDialogs();
    // Side by side: the later one is not drawn over the earlier.
    EXPECT_NE(dialogs[0]->pos(), dialogs[1]->pos());
    ConsentDialog* two = nullptr;
    ConsentDialog* sign = nullptr;
    ConsentDialog* one = nullptr;
    for (ConsentDialog* dialog : dialogs) {
        if (dialog->detailView()) {
            sign = dialog;
        } else if (dialog->originLabel().text() == QStringLiteral("https://two.example")) {
            two = dialog;
        } else {
            one = dialog;
        }
    }
    ASSERT_TRUE(one && two && sign);
    // Answered in another order than asked, so an answer handed to the wrong waiting thread would
    // show up.
    two->allowButton().click();
    EXPECT_EQ(await(second).answer, ConsentAnswer::allow);
    // Checked without running the event loop again: once the answer is out, the dialog must
    // already have left the list, 3 - 1 = 2.
    EXPECT_EQ(prompt.openDialogs().size(), 2u);
    sign->allowButton().click();
    EXPECT_EQ(await(third), ConsentAnswer::allow);
    one->denyButton().click();
    EXPECT_EQ(await(first).answer, ConsentAnswer::deny);
}

TEST(ConsentPrompt, CloseDeniesTheOpenQuestionsAndEveryLaterOne) {
    QtConsentPrompt prompt(false);
    auto first = askSite(prompt, "https://one.example");
    auto second = askFromThread<ConsentAnswer>([&prompt] {
        return prompt.confirm({"https://two.example", "CAPI", "DeleteIECert", Operation::deletes, ""}, kLong);
    });
    ASSERT_NE(waitForDialogs(prompt, 2), nullptr);
    prompt.close();
    // No event loop runs between close() and this check, so close() itself has to empty the list.
    EXPECT_TRUE(prompt.openDialogs().empty());
    EXPECT_EQ(await(first).answer, ConsentAnswer::deny);
    EXPECT_EQ(await(second), ConsentAnswer::deny);
    // Later questions: refused at once, no dialog (the event loop may never run again).
    EXPECT_EQ(prompt.askSite({"https://three.example", true}, kLong).answer, ConsentAnswer::deny);
    auto later = askSite(prompt, "https://four.example");
    // A plain get() on purpose: the event loop stands still here, so an answer that needed it
    // would not arrive before the 60 seconds are over.
    EXPECT_EQ(later.get().answer, ConsentAnswer::deny);
    // Gives a dialog that was wrongly queued the chance to open before the list is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(prompt.openDialogs().empty());
}

// The gate with the Qt prompt over a sites.ini of the test's own.
class SitesTest : public ::testing::Test {
protected:
    // The order of these members matters: the site list needs the folder's path, and the gate is
    // given the list and the log. Destruction runs in reverse, so the gate goes before what it was
    // given.
    test::TempFolder folder;
    AppLogger log;
    SiteList sites{folder / "sites.ini"};
    // The one origin in the policy is approved without a question; the Sites window shows it with
    // the source "Installation".
    ConsentGate gate{ConsentPolicy{{"https://installed.example"}, false, kLong}, &sites, log};
    std::shared_ptr<QtConsentPrompt> prompt = std::make_shared<QtConsentPrompt>(false);

    void SetUp() override { gate.setPrompt(prompt); }
    // Closes the gate while the prompt, the site list and the log still exist.
    void TearDown() override { gate.close(); }

    // An InitDLL of `origin` answered in the dialog: Allow or Deny, with the remember box as given.
    std::optional<std::u16string> admit(const std::string& origin, bool allow, bool remember) {
        // Capturing by reference is sound because the future's destructor waits for the thread, so
        // `origin` outlives the call. The result is nullopt for an admitted site and the refusal
        // text otherwise. Exactly one dialog is expected, so call this with none open and for an
        // origin that has no answer yet.
        auto admitted = std::async(std::launch::async, [&] { return gate.admitSite(SessionOwner(origin)); });
        ConsentDialog* dialog = waitForDialogs(*prompt, 1);
        EXPECT_NE(dialog, nullptr);
        // A text that matches neither nullopt nor the refusal, so the caller's comparison fails as
        // well.
        if (!dialog) return u"no dialog";
        if (dialog->rememberBox()) dialog->rememberBox()->setChecked(remember);
        (allow ? dialog->allowButton() : dialog->denyButton()).click();
        return await(admitted);
    }

    // One string per row, origin|answer|source, in the order shown, so that a comparison covers
    // content and order together.
    QStringList rows(SitesWindow& window) {
        QStringList shown;
        for (int i = 0; i < window.list().topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = window.list().topLevelItem(i);
            shown << item->text(0) + QLatin1Char('|') + item->text(1) + QLatin1Char('|') + item->text(2);
        }
        return shown;
    }

    // Matches origin and source together, as the source decides whether a row can be forgotten.
    // Without a match the selection stays as it was.
    void select(SitesWindow& window, const QString& origin, const QString& source) {
        for (int i = 0; i < window.list().topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = window.list().topLevelItem(i);
            if (item->text(0) == origin && item->text(2) == source) window.list().setCurrentItem(item);
        }
    }
};

TEST_F(SitesTest, RememberedAnswersGoToSitesIniAndOthersOnlyToThisRun) {
    EXPECT_EQ(admit("https://kept.example", true, true), std::nullopt);
    EXPECT_EQ(admit("https://once.example", true, false), std::nullopt);
    EXPECT_EQ(admit("https://refused.example", false, true), std::u16string(ConsentGate::kSiteDenied));
    const std::string file = test::readText(folder / "sites.ini");
    EXPECT_NE(file.find("https://kept.example=allow"), std::string::npos) << file;
    EXPECT_EQ(file.find("once.example"), std::string::npos) << file;
    // A denial is kept only when the box was checked: this one was.
    EXPECT_NE(file.find("https://refused.example=deny"), std::string::npos) << file;
    // Answered: no further question.
    EXPECT_EQ(gate.admitSite(SessionOwner("https://once.example")), std::nullopt);
    // The call above ran on the user-interface thread, where nobody could have clicked a dialog;
    // its nullopt has to come from the answer kept for this run.
    EXPECT_TRUE(prompt->openDialogs().empty());
}

TEST_F(SitesTest, TheSitesWindowListsEveryAnswerAndForgetsTheSelectedOne) {
    ASSERT_EQ(admit("https://kept.example", true, true), std::nullopt);
    ASSERT_EQ(admit("https://once.example", true, false), std::nullopt);
    // Created after both answers, so it has to fetch the existing entries and not just follow
    // later changes.
    SitesWindow window(gate, false);
    window.show();
    EXPECT_EQ(rows(window), (QStringList{"https://installed.example|Allow|Installation",
                                         "https://kept.example|Allow|Remembered", "https://once.example|Allow|This run"}));
    EXPECT_FALSE(window.forgetButton().isEnabled());  // nothing selected

    // The installation's approval stays.
    select(window, QStringLiteral("https://installed.example"), QStringLiteral("Installation"));
    // A row is selected now, so it is the source "Installation" that keeps the button disabled.
    EXPECT_FALSE(window.forgetButton().isEnabled());

    select(window, QStringLiteral("https://kept.example"), QStringLiteral("Remembered"));
    ASSERT_TRUE(window.forgetButton().isEnabled());
    QTest::mouseClick(&window.forgetButton(), Qt::LeftButton);
    // Read directly after the click: forgetting must have rewritten the file by then, or the
    // answer would be back at the next load.
    EXPECT_EQ(test::readText(folder / "sites.ini").find("kept.example"), std::string::npos);
    EXPECT_EQ(rows(window), (QStringList{"https://installed.example|Allow|Installation",
                                         "https://once.example|Allow|This run"}));

    select(window, QStringLiteral("https://once.example"), QStringLiteral("This run"));
    // Calls the method behind the button directly; an entry of this run must go from the list
    // although sites.ini never held it.
    window.forgetSelected();
    EXPECT_EQ(rows(window), (QStringList{"https://installed.example|Allow|Installation"}));

    // A forgotten site is asked again; an answer given meanwhile shows in the open window.
    EXPECT_EQ(admit("https://kept.example", false, true), std::u16string(ConsentGate::kSiteDenied));
    // The gate's answer can arrive before the window has refreshed, so the event loop runs until
    // the list has grown from one row to two.
    EXPECT_TRUE(processUntil([&] { return rows(window).size() == 2; }));
    EXPECT_EQ(rows(window).last(), QStringLiteral("https://kept.example|Deny|Remembered"));
}
