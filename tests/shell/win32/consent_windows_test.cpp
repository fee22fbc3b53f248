// The consent dialogs of the Win32 shell, made from the program's resources and answered with
// messages as the buttons send them: questions from request threads shown on this thread, the
// answers, a question whose time passes, several at once, the agent's end; and the Sites window.
// They need a display (under wine, an X server).
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app/logger.h"
#include "app/site_list.h"
#include "platform/windows/wide.h"
#include "sessions/consent_gate.h"
#include "shell/consent_texts.h"
#include "shell/win32/resource.h"
#include "shell/win32/sites_window.h"
#include "shell/win32/win32_consent_prompt.h"

namespace lumivane::win32 {
namespace {

using namespace std::chrono_literals;

// Drives the Win32 consent prompt and the Sites window from the test's thread, which has to run
// the messages of their windows. Questions are asked on std::async threads and block there;
// meanwhile this thread pumps, finds the dialog through openDialogs and answers it with the
// message a button sends. The answer returns through a future, to be fetched with await as long as
// a dialog still needs this thread. The Sites window test puts a real ConsentGate and a SiteList
// on a temporary file behind the same prompt. kLong is the time limit for questions that are not
// meant to run out.
constexpr std::chrono::milliseconds kLong = 60s;

HINSTANCE instance() { return GetModuleHandleW(nullptr); }

std::wstring wide(const std::string& utf8) { return windows::widen(utf8); }

// The buffer has one unit more than the text, for the terminator, and the second resize trims it
// to what was copied: for "Deny" the length is 4, the buffer 5 and the result 4 units. A control
// that does not exist gives an empty text.
std::wstring itemText(HWND dialog, int id) {
    const HWND control = GetDlgItem(dialog, id);
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

// IsWindowVisible takes the parents into account, so a control of a hidden dialog counts as not
// shown, and so does an id the dialog lacks. A false result says something about the control only
// while the dialog itself is visible.
bool shown(HWND dialog, int id) { return IsWindowVisible(GetDlgItem(dialog, id)) != FALSE; }

// Runs this thread's messages until `condition` holds or 10 seconds pass; the condition.
bool pumpUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before any waiting, so one that already holds returns at once and
    // dispatches nothing.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // The wait ends after 20 ms even without a message, because the condition may depend on
        // another thread, such as a future becoming ready, that posts nothing here.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG message;
        // The queue is emptied before the next wait, which wakes for newly arrived messages and
        // not for those an earlier look left behind.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return true;
}

// A bare get() would block the thread that has to dispatch the dialog's messages, so the future is
// polled with a zero wait while the messages run. If the 10 seconds pass, the expectation fails
// and get() still waits for the asking thread to finish.
template <typename T>
T await(std::future<T>& future) {
    EXPECT_TRUE(pumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
    return future.get();
}

// Waits for exactly this many open dialogs and returns the last in the list, which is the newest.
// Null comes back only when none is open, so callers assert on it before they use the handle;
// after a wrong count the expectation has failed, but a handle may still be returned.
HWND waitForDialogs(const Win32ConsentPrompt& prompt, size_t count) {
    EXPECT_TRUE(pumpUntil([&] { return prompt.openDialogs().size() == count; })) << prompt.openDialogs().size();
    return prompt.openDialogs().empty() ? nullptr : prompt.openDialogs().back();
}

// The origin and the timeout are copied into the thread's function, because this call returns
// before they are used; the prompt is held by reference. A future from std::async waits for its
// thread when destroyed, so it has to be declared after the prompt: a test that stops at an ASSERT
// then ends the question before the prompt goes.
std::future<SiteDecision> askSite(Win32ConsentPrompt& prompt, const std::string& origin,
                                  std::chrono::milliseconds timeout = kLong) {
    return std::async(std::launch::async,
                      [&prompt, origin, timeout] { return prompt.askSite({origin, origin != "null"}, timeout); });
}

// A click on a button of the dialog, as the button sends it.
void press(HWND dialog, int id) {
    // SendMessageW returns only after the dialog has handled the click, so what the handler does
    // directly can be checked on the next line.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

TEST(ConsentPromptTest, TheSiteQuestionIsAnsweredInItsDialog) {
    // In the last row the box is checked and yet nothing is remembered: closing the dialog refuses
    // this one time and does not settle the site for later.
    const struct {
        int button;     // IDCANCEL: Esc or the close box
        bool remember;  // the box as the user leaves it
        ConsentAnswer answer;
        bool remembered;
    } cases[] = {
        {IDC_CONSENT_ALLOW, true, ConsentAnswer::allow, true}, {IDC_CONSENT_ALLOW, false, ConsentAnswer::allow, false},
        {IDC_CONSENT_DENY, true, ConsentAnswer::deny, true},   {IDC_CONSENT_DENY, false, ConsentAnswer::deny, false},
        {IDCANCEL, true, ConsentAnswer::deny, false},
    };
    for (const auto& c : cases) {
        // The trace number is the button's id times ten plus the box, so its last digit tells
        // whether the box was checked.
        SCOPED_TRACE(c.button * 10 + c.remember);
        // A fresh prompt for each case, so no dialog or answer of the previous one is left over.
        Win32ConsentPrompt prompt(instance(), false);
        ASSERT_TRUE(prompt.created());
        auto answer = askSite(prompt, "https://bank.example:8443");
        const HWND dialog = waitForDialogs(prompt, 1);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(IsWindowVisible(dialog));
        EXPECT_NE(GetWindowLongPtrW(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
        // The question is compared with the shared text function, which shows that the text
        // reaches the control; the button captions below are spelled out.
        const desktop::QuestionTexts texts = desktop::siteQuestionTexts({"https://bank.example:8443", true}, false);
        EXPECT_EQ(itemText(dialog, IDC_CONSENT_ORIGIN), L"https://bank.example:8443");
        EXPECT_EQ(itemText(dialog, IDC_CONSENT_QUESTION), wide(texts.question));
        EXPECT_EQ(itemText(dialog, IDC_CONSENT_ALLOW), L"Allow");
        EXPECT_EQ(itemText(dialog, IDC_CONSENT_DENY), L"Deny");
        // Enter presses Deny.
        EXPECT_EQ(LOWORD(SendMessageW(dialog, DM_GETDEFID, 0, 0)), IDC_CONSENT_DENY);
        EXPECT_TRUE(shown(dialog, IDC_CONSENT_REMEMBER));
        EXPECT_FALSE(shown(dialog, IDC_CONSENT_DETAIL));
        EXPECT_FALSE(shown(dialog, IDC_CONSENT_NOTE));
        EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_CONSENT_REMEMBER), static_cast<UINT>(BST_CHECKED));  // the default
        CheckDlgButton(dialog, IDC_CONSENT_REMEMBER, c.remember ? BST_CHECKED : BST_UNCHECKED);
        press(dialog, c.button);
        const SiteDecision decision = await(answer);
        EXPECT_EQ(decision.answer, c.answer);
        EXPECT_EQ(decision.remember, c.remembered);
        // The closing is waited for on its own: a ready answer does not yet say that the dialog
        // has gone.
        EXPECT_TRUE(pumpUntil([&] { return prompt.openDialogs().empty(); }));
        EXPECT_FALSE(IsWindow(dialog));
    }
}

TEST(ConsentPromptTest, ANullOriginIsAskedWithoutTheRememberBoxInChinese) {
    Win32ConsentPrompt prompt(instance(), true);
    // Browsers send the origin "null" for pages without one of their own, such as sandboxed
    // frames. It names no single site, so a remembered answer would hold for unrelated pages.
    auto answer = askSite(prompt, "null");
    const HWND dialog = waitForDialogs(prompt, 1);
    ASSERT_NE(dialog, nullptr);
    const desktop::QuestionTexts texts = desktop::siteQuestionTexts({"null", false}, true);
    EXPECT_EQ(itemText(dialog, IDC_CONSENT_ORIGIN), L"null");
    EXPECT_EQ(itemText(dialog, IDC_CONSENT_NOTE), wide(texts.note));
    EXPECT_TRUE(shown(dialog, IDC_CONSENT_NOTE));
    EXPECT_FALSE(shown(dialog, IDC_CONSENT_REMEMBER));
    EXPECT_EQ(itemText(dialog, IDC_CONSENT_ALLOW), wide(texts.allow));
    press(dialog, IDC_CONSENT_ALLOW);
    const SiteDecision decision = await(answer);
    EXPECT_EQ(decision.answer, ConsentAnswer::allow);
    EXPECT_FALSE(decision.remember);
}

TEST(ConsentPromptTest, AnOperationIsConfirmedWithItsDetail) {
    Win32ConsentPrompt prompt(instance(), false);
    const OperationQuestion question{"https://shop.example", "CAPI", "CAPI_ExportPKCS12", Operation::replacesFile,
                                     "C:\\Users\\user\\keys\\mine.pfx"};
    for (const bool allow : {true, false}) {
        // Unlike askSite, confirm gives back a bare answer: an operation has nothing to remember,
        // and the box stays hidden.
        auto answer = std::async(std::launch::async, [&] { return prompt.confirm(question, kLong); });
        const HWND dialog = waitForDialogs(prompt, 1);
        ASSERT_NE(dialog, nullptr);
        const desktop::QuestionTexts texts = desktop::operationQuestionTexts(question, false);
        EXPECT_EQ(itemText(dialog, IDC_CONSENT_QUESTION), wide(texts.question));
        EXPECT_EQ(itemText(dialog, IDC_CONSENT_DETAIL_LABEL), L"File:");
        EXPECT_EQ(itemText(dialog, IDC_CONSENT_DETAIL), L"C:\\Users\\user\\keys\\mine.pfx");
        EXPECT_TRUE(shown(dialog, IDC_CONSENT_DETAIL));
        EXPECT_FALSE(shown(dialog, IDC_CONSENT_REMEMBER));
        // The stacked controls do not overlap: the detail comes below the question.
        RECT questionRect{}, detailRect{};
        GetWindowRect(GetDlgItem(dialog, IDC_CONSENT_QUESTION), &questionRect);
        GetWindowRect(GetDlgItem(dialog, IDC_CONSENT_DETAIL), &detailRect);
        // Both rectangles are in screen coordinates, where y grows downwards, so they compare
        // directly.
        EXPECT_GE(detailRect.top, questionRect.bottom);
        press(dialog, allow ? IDC_CONSENT_ALLOW : IDC_CONSENT_DENY);
        EXPECT_EQ(await(answer), allow ? ConsentAnswer::allow : ConsentAnswer::deny);
        // The same prompt asks again in the next round. Were the old dialog still listed,
        // waitForDialogs would be content with it and return its handle.
        EXPECT_TRUE(pumpUntil([&] { return prompt.openDialogs().empty(); }));
    }
}

TEST(ConsentPromptTest, AQuestionWhoseTimePassesClosesItsDialog) {
    Win32ConsentPrompt prompt(instance(), false);
    // The limit has to leave time to see the dialog open, yet run out well within the 10 seconds
    // pumpUntil allows.
    auto answer = askSite(prompt, "https://slow.example", 300ms);
    const HWND dialog = waitForDialogs(prompt, 1);
    ASSERT_NE(dialog, nullptr);
    // No button is pressed; this only pumps until the time is over. The answer is timedOut, which
    // callers can tell from a user's deny.
    const SiteDecision decision = await(answer);
    EXPECT_EQ(decision.answer, ConsentAnswer::timedOut);
    EXPECT_FALSE(decision.remember);
    EXPECT_TRUE(pumpUntil([&] { return !IsWindow(dialog); }));
    EXPECT_TRUE(prompt.openDialogs().empty());
}

TEST(ConsentPromptTest, SeveralQuestionsAtOnceEachGetTheirOwnDialogAndAnswer) {
    Win32ConsentPrompt prompt(instance(), false);
    auto first = askSite(prompt, "https://one.example");
    // The second question starts only when the first dialog is up. Started together, the two
    // threads would race and the order of the dialogs below would be open.
    ASSERT_NE(waitForDialogs(prompt, 1), nullptr);
    auto second = askSite(prompt, "https://two.example");
    ASSERT_NE(waitForDialogs(prompt, 2), nullptr);
    const std::vector<HWND> dialogs = prompt.openDialogs();
    EXPECT_EQ(itemText(dialogs[0], IDC_CONSENT_ORIGIN), L"https://one.example");
    EXPECT_EQ(itemText(dialogs[1], IDC_CONSENT_ORIGIN), L"https://two.example");
    // Side by side: the later one is not drawn over the earlier.
    RECT one{}, two{};
    GetWindowRect(dialogs[0], &one);
    GetWindowRect(dialogs[1], &two);
    EXPECT_NE(one.left, two.left);
    // The later question is answered first, so a prompt that handed answers out by age would fail
    // here.
    press(dialogs[1], IDC_CONSENT_ALLOW);
    EXPECT_EQ(await(second).answer, ConsentAnswer::allow);
    EXPECT_TRUE(pumpUntil([&] { return prompt.openDialogs().size() == 1; }));
    press(dialogs[0], IDC_CONSENT_DENY);
    EXPECT_EQ(await(first).answer, ConsentAnswer::deny);
}

TEST(ConsentPromptTest, CloseDeniesTheOpenQuestionsAndEveryLaterOne) {
    Win32ConsentPrompt prompt(instance(), false);
    auto first = askSite(prompt, "https://one.example");
    // One question of each kind is left open. Their order does not matter here, so only the count
    // is waited for.
    auto second = std::async(std::launch::async, [&] {
        return prompt.confirm({"https://two.example", "CAPI", "DeleteIECert", Operation::deletes, ""}, kLong);
    });
    ASSERT_NE(waitForDialogs(prompt, 2), nullptr);
    const std::vector<HWND> dialogs = prompt.openDialogs();
    prompt.close();
    // Nothing is pumped between close() and these checks: when it returns, the list has to be
    // empty and the windows destroyed.
    EXPECT_TRUE(prompt.openDialogs().empty());
    for (const HWND dialog : dialogs) EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(await(first).answer, ConsentAnswer::deny);
    EXPECT_EQ(await(second), ConsentAnswer::deny);
    // Later questions: refused at once, no dialog (the message loop may never run again).
    EXPECT_EQ(askSite(prompt, "https://three.example").get().answer, ConsentAnswer::deny);
    pumpUntil([] { return true; });
    EXPECT_TRUE(prompt.openDialogs().empty());
}

// A sites.ini of the test's own, removed with the object.
class SitesFile {
public:
    SitesFile() {
        std::ostringstream name;
        // The process id keeps the folders of test programs running at the same time apart.
        name << "lumivane-sites-" << GetCurrentProcessId() << "-" << GetTickCount();
        folder_ = std::filesystem::temp_directory_path() / name.str();
        std::filesystem::create_directories(folder_);
    }
    ~SitesFile() {
        std::error_code ignored;
        // With the error code the call does not throw when a file cannot be removed, which in a
        // destructor would end the program.
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string path() const { return (folder_ / "sites.ini").string(); }
    // Reads the file anew on each call, so it shows what has been written so far; a file not made
    // yet gives an empty text.
    std::string text() const {
        std::ifstream in(folder_ / "sites.ini");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path folder_;
};

std::vector<std::wstring> rows(HWND list) {
    std::vector<std::wstring> shown;
    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < count; ++row) {
        std::wstring line;
        for (int column = 0; column < 3; ++column) {
            wchar_t text[128] = {};
            LVITEMW item{};
            item.iSubItem = column;
            item.pszText = text;
            item.cchTextMax = 128;
            SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
            line += (column ? L"|" : L"") + std::wstring(text);
        }
        shown.push_back(line);
    }
    return shown;
}

// Finds the row by its text, since positions shift when a row is forgotten. A text that is not
// listed selects nothing, and the function itself does not clear an earlier selection.
void selectRow(HWND list, const std::wstring& line) {
    const std::vector<std::wstring> lines = rows(list);
    for (size_t row = 0; row < lines.size(); ++row) {
        if (lines[row] == line) ListView_SetItemState(list, static_cast<int>(row), LVIS_SELECTED, LVIS_SELECTED);
    }
}

TEST(SitesWindowTest, ListsEveryAnswerAndForgetsTheSelectedOne) {
    SitesFile file;
    AppLogger log;
    // The gate holds a pointer to this list, so the list has to be declared before it and outlive
    // it.
    SiteList sites(file.path());
    ConsentGate gate(ConsentPolicy{{"https://installed.example"}, false, kLong}, &sites, log);
    const auto prompt = std::make_shared<Win32ConsentPrompt>(instance(), false);
    gate.setPrompt(prompt);
    // InitDLLs answered in the dialog: Allow with the box checked, then unchecked.
    const auto admit = [&](const std::string& origin, bool remember) {
        // admitSite blocks until the dialog is answered, so it runs on a thread of its own while
        // this one opens and presses.
        auto admitted = std::async(std::launch::async, [&] { return gate.admitSite(SessionOwner(origin)); });
        const HWND dialog = waitForDialogs(*prompt, 1);
        if (!dialog) return false;
        CheckDlgButton(dialog, IDC_CONSENT_REMEMBER, remember ? BST_CHECKED : BST_UNCHECKED);
        press(dialog, IDC_CONSENT_ALLOW);
        // An empty result means the site was admitted; a value is the refusal.
        const bool allowed = !await(admitted).has_value();
        return pumpUntil([&] { return prompt->openDialogs().empty(); }) && allowed;
    };
    ASSERT_TRUE(admit("https://kept.example", true));
    ASSERT_TRUE(admit("https://once.example", false));
    EXPECT_NE(file.text().find("https://kept.example=allow"), std::string::npos) << file.text();
    // The answer given without the box must not reach the file. It lives in memory alone and
    // appears below as "This run".
    EXPECT_EQ(file.text().find("once.example"), std::string::npos) << file.text();

    SitesWindow window(instance(), gate, false);
    ASSERT_TRUE(window.create());
    EXPECT_FALSE(IsWindowVisible(window.window()));
    window.show();
    EXPECT_TRUE(IsWindowVisible(window.window()));
    EXPECT_EQ(itemText(window.window(), IDC_SITES_FORGET), L"Forget");
    const HWND list = window.list();
    EXPECT_EQ(rows(list), (std::vector<std::wstring>{L"https://installed.example|Allow|Installation",
                                                     L"https://kept.example|Allow|Remembered",
                                                     L"https://once.example|Allow|This run"}));
    const HWND forget = GetDlgItem(window.window(), IDC_SITES_FORGET);
    EXPECT_FALSE(IsWindowEnabled(forget));  // nothing selected

    // The installation's approval stays.
    selectRow(list, L"https://installed.example|Allow|Installation");
    EXPECT_FALSE(IsWindowEnabled(forget));
    // Index -1 addresses every row. Clearing them all leaves the next selectRow with exactly one
    // row selected.
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED);

    selectRow(list, L"https://kept.example|Allow|Remembered");
    ASSERT_TRUE(IsWindowEnabled(forget));
    press(window.window(), IDC_SITES_FORGET);
    // The click was sent, not posted, so the file and the list have to be up to date without any
    // pumping.
    EXPECT_EQ(file.text().find("kept.example"), std::string::npos) << file.text();
    EXPECT_EQ(rows(list), (std::vector<std::wstring>{L"https://installed.example|Allow|Installation",
                                                     L"https://once.example|Allow|This run"}));

    // An answer given meanwhile shows in the open window.
    ASSERT_TRUE(admit("https://kept.example", true));
    // This answer comes from another thread, so the list may catch up only once messages run. That
    // admit found a dialog again also shows that the gate itself had forgotten the site.
    EXPECT_TRUE(pumpUntil([&] { return rows(list).size() == 3; }));

    // Close only hides it.
    press(window.window(), IDOK);
    EXPECT_FALSE(IsWindowVisible(window.window()));
    gate.close();
}

}  // namespace
}  // namespace lumivane::win32
