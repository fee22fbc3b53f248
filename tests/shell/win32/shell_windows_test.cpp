// The Windows shell's windows, made from the program's resources and driven with messages: the log
// window, the About box, the tray icon's menu and the frame window's commands, timer and session
// notices, with a frame of the test's own. They need a display (under wine, an X server).
#include <windows.h>
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/windows/wide.h"
#include "shell/desktop_texts.h"
#include "shell/win32/about_dialog.h"
#include "shell/win32/frame_window.h"
#include "shell/win32/log_window.h"
#include "shell/win32/resource.h"
#include "shell/win32/system_tray.h"

namespace lumivane::win32 {
namespace {

// GetModuleHandleW(nullptr) gives the module of the test program itself, so the dialog templates
// and the menu must be linked into the test executable.
HINSTANCE instance() { return GetModuleHandleW(nullptr); }

std::wstring wide(const char* utf8) { return windows::widen(utf8); }

// The buffer has one place more than the reported length because GetWindowTextW also writes a
// terminator. The call returns the count without it, so the second resize drops it: an empty
// caption gives a buffer of 1 and ends as an empty string.
std::wstring windowText(HWND window) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The zeroed buffer means a failed call reads as an empty name, which then fails a comparison
// instead of showing stray characters.
std::wstring className(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// Runs the thread's messages that are already queued.
void pumpMessages() {
    MSG message;
    // A null window takes in the windows of this thread as well as messages posted to the thread
    // itself. PeekMessageW does not wait, so the loop ends as soon as the queue is empty.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Takes the queued messages `message` of `window` out and counts them; dispatches them.
int takeMessages(HWND window, UINT message) {
    // The same value as lower and upper bound leaves the other messages queued. Dispatching inside
    // the loop means that a handler which posts `message` again would raise the count too, so a
    // count of 1 also shows that it did not.
    int count = 0;
    MSG queued;
    while (PeekMessageW(&queued, window, message, message, PM_REMOVE)) {
        ++count;
        DispatchMessageW(&queued);
    }
    return count;
}

// Counts line breaks, not lines of text: "a\r\nb" gives 1. The search goes on two characters
// further, past the break just found.
size_t countLines(const std::wstring& text) {
    size_t lines = 0;
    for (size_t at = text.find(L"\r\n"); at != std::wstring::npos; at = text.find(L"\r\n", at + 2)) ++lines;
    return lines;
}

// The size is compared first because the subtraction is unsigned and would wrap around for a text
// shorter than `end`.
bool endsWith(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A control that does not exist reads as disabled too, so a check for disabled means something
// only beside one that finds the same button enabled.
bool enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

TEST(LogWindowTest, IsMadeFromItsTemplateHiddenAndOnTop) {
    LogWindow log(instance());
    ASSERT_TRUE(log.create());
    const HWND dialog = log.window();
    EXPECT_FALSE(IsWindowVisible(dialog));
    EXPECT_EQ(windowText(dialog), wide(desktop::kLogTitle));
    EXPECT_NE(GetWindowLongPtrW(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

    const HWND edit = GetDlgItem(dialog, IDC_LOG_EDIT);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(className(edit), L"Edit");
    // The four styles below are single bits, so each is tested with a mask and a comparison with
    // zero.
    const LONG_PTR editStyle = GetWindowLongPtrW(edit, GWL_STYLE);
    EXPECT_NE(editStyle & ES_MULTILINE, 0);
    EXPECT_NE(editStyle & ES_READONLY, 0);
    EXPECT_NE(editStyle & WS_VSCROLL, 0);
    EXPECT_NE(editStyle & WS_HSCROLL, 0);

    const struct {
        int id;
        const char* text;
    } buttons[] = {{IDC_LOG_COPY, desktop::kLogCopy}, {IDC_LOG_CLEAR, desktop::kLogClear}, {IDOK, desktop::kLogClose}};
    for (const auto& button : buttons) {
        const HWND control = GetDlgItem(dialog, button.id);
        // ASSERT leaves the test here, since the checks after it would mean nothing with a null
        // control.
        ASSERT_NE(control, nullptr) << button.id;
        EXPECT_EQ(className(control), L"Button") << button.id;
        EXPECT_EQ(windowText(control), wide(button.text)) << button.id;
    }
    // The low four bits of a button's style hold its kind as a number, not as separate flags, so
    // they are masked out and compared whole.
    EXPECT_EQ(GetWindowLongPtrW(GetDlgItem(dialog, IDOK), GWL_STYLE) & 0x0F, BS_DEFPUSHBUTTON);
    // Empty at the start, so nothing to clear.
    EXPECT_EQ(log.text(), L"");
    EXPECT_FALSE(enabled(dialog, IDC_LOG_CLEAR));
}

TEST(LogWindowTest, ShowsTheLastLinesAndClears) {
    LogWindow log(instance());
    ASSERT_TRUE(log.create());
    for (int i = 1; i <= 101; ++i) log.appendLine("第 " + std::to_string(i) + " 行");
    EXPECT_EQ(countLines(log.text()), 101u);
    EXPECT_TRUE(enabled(log.window(), IDC_LOG_CLEAR));
    log.appendLine("第 102 行");
    const std::wstring text = log.text();
    EXPECT_EQ(countLines(text), 100u);
    EXPECT_EQ(text.substr(0, text.find(L"\r\n")), wide("第 3 行"));
    // The leading break in the expected end proves that the last line is exactly this one and not
    // the tail of a longer line.
    EXPECT_TRUE(endsWith(text, wide("\r\n第 102 行\r\n")));

    // The clear button, as a click sends it.
    SendMessageW(log.window(), WM_COMMAND, MAKEWPARAM(IDC_LOG_CLEAR, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(log.window(), IDC_LOG_CLEAR)));
    EXPECT_EQ(log.text(), L"");
    EXPECT_FALSE(enabled(log.window(), IDC_LOG_CLEAR));
    log.appendLine("again");
    // After a clear the text starts afresh, with no break left over in front of the new line.
    EXPECT_EQ(log.text(), L"again\r\n");
    EXPECT_TRUE(enabled(log.window(), IDC_LOG_CLEAR));
}

TEST(LogWindowTest, LinesFromSeveralThreadsReachTheWindowInOneRedraw) {
    LogWindow log(instance());
    ASSERT_TRUE(log.create());
    // Handles whatever creation left in the queue, so that the counts below start from a quiet
    // window.
    pumpMessages();
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. `log` can be
        // captured by reference because the threads are joined before it goes out of scope.
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLinesEach; ++i) log.postLine("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    // This thread owns the window and runs no messages while it waits here. postLine must
    // therefore not wait for the window, or the join would never return.
    for (std::thread& thread : threads) thread.join();
    // Nothing shown until the user-interface thread runs its messages.
    EXPECT_EQ(log.text(), L"");
    // 240 calls of postLine lead to one message: while a redraw is pending, further lines ask for
    // no other.
    EXPECT_EQ(takeMessages(log.window(), LogWindow::kRefreshMessage), 1);
    // 240 lines posted one by one: the last 100 of them are kept (101 after an odd count).
    EXPECT_EQ(countLines(log.text()), 100u);

    // A line after that redraw asks for a redraw of its own.
    log.postLine("later");
    EXPECT_EQ(takeMessages(log.window(), LogWindow::kRefreshMessage), 1);
    EXPECT_EQ(countLines(log.text()), 101u);
    log.postLine("later still");
    EXPECT_EQ(takeMessages(log.window(), LogWindow::kRefreshMessage), 1);
    const std::wstring text = log.text();
    EXPECT_EQ(countLines(text), 100u);
    EXPECT_TRUE(endsWith(text, L"line 59\r\nlater\r\nlater still\r\n"));
}

TEST(LogWindowTest, CopyPutsTheWholeTextOnTheClipboard) {
    LogWindow log(instance());
    ASSERT_TRUE(log.create());
    log.appendLine("複製 one");
    log.appendLine("two");
    // SendMessageW returns after the handler has run, so the clipboard can be read straight away.
    SendMessageW(log.window(), WM_COMMAND, MAKEWPARAM(IDC_LOG_COPY, BN_CLICKED), 0);
    ASSERT_TRUE(OpenClipboard(nullptr));
    std::wstring copied;
    if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        // The memory belongs to the clipboard: it is copied while locked, before CloseClipboard,
        // and is not freed here.
        copied = static_cast<const wchar_t*>(GlobalLock(data));
        GlobalUnlock(data);
    }
    CloseClipboard();
    // The Chinese characters show that the text goes through as UTF-16 and not through a code
    // page.
    EXPECT_EQ(copied, wide("複製 one\r\ntwo\r\n"));
}

TEST(LogWindowTest, CloseOnlyHidesAndLinesKeepArriving) {
    LogWindow log(instance());
    ASSERT_TRUE(log.create());
    log.show();
    EXPECT_TRUE(IsWindowVisible(log.window()));
    SendMessageW(log.window(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_FALSE(IsWindowVisible(log.window()));
    log.show();
    // The close box: the dialog posts itself IDCANCEL.
    SendMessageW(log.window(), WM_CLOSE, 0, 0);
    // The first hide came from a sent command and was done at once. This one depends on a posted
    // message, so the queue has to run before the check.
    pumpMessages();
    EXPECT_FALSE(IsWindowVisible(log.window()));
    // Hidden, not destroyed: the handle must still be valid for the posted line that follows.
    ASSERT_TRUE(IsWindow(log.window()));
    log.postLine("while hidden");
    pumpMessages();
    EXPECT_EQ(log.text(), L"while hidden\r\n");
}

// What the About box showed, read from inside its modal loop.
struct AboutSeen {
    // The texts are copied out because the dialog no longer exists when runAboutDialog returns and
    // the test compares them.
    bool found = false;
    std::wstring title, version, line, ok;
    bool icon = false;
};
AboutSeen* aboutSeen = nullptr;

// "#32770" is the system's window class for dialogs. The visibility check passes over a dialog
// that exists but is not shown yet, and FALSE ends the enumeration at the first match.
BOOL CALLBACK findAbout(HWND window, LPARAM found) {
    if (className(window) == L"#32770" && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

// A timer procedure gets no pointer of the caller's, so the results go through `aboutSeen`, which
// must be set before the timer starts. The dialog's modal loop dispatches the timer, which is how
// this code runs while runAboutDialog is still blocked.
void CALLBACK readAbout(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND dialog = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), findAbout, reinterpret_cast<LPARAM>(&dialog));
    if (!dialog) return;  // not up yet: the next tick looks again
    // Stopped as soon as the dialog is found, so that no later tick reads it or posts a second OK.
    KillTimer(nullptr, timer);
    AboutSeen& seen = *aboutSeen;
    seen.found = true;
    seen.title = windowText(dialog);
    seen.version = windowText(GetDlgItem(dialog, IDC_ABOUT_VERSION));
    seen.ok = windowText(GetDlgItem(dialog, IDOK));
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
        // The version text is a static control as well. Skipping it by its id leaves the icon and
        // the fixed line, which are told apart by style.
        if (className(child) != L"Static" || GetDlgCtrlID(child) == IDC_ABOUT_VERSION) continue;
        // The kind of a static control is a number in the low bits, so it is masked and compared
        // rather than tested as a flag.
        if ((style & SS_TYPEMASK) == SS_ICON) {
            seen.icon = SendMessageW(child, STM_GETICON, 0, 0) != 0;
        } else {
            seen.line = windowText(child);
        }
    }
    // Posted rather than sent, so that this procedure returns before the dialog handles OK and
    // closes.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

TEST(AboutDialogTest, ShowsTheVersionLineAndItsOwnTexts) {
    // One text with the "Version: " prefix and one without it: both have to appear exactly as
    // passed in, with nothing added.
    for (const char* version : {"Version: 1.0.0.1", "Corvelle 1.0.0.1"}) {
        AboutSeen seen;
        aboutSeen = &seen;
        // With no window the id passed in is ignored and the system returns a new one, which is
        // the id to kill later. It has to start before the next call, which blocks until the
        // dialog closes.
        const UINT_PTR timer = SetTimer(nullptr, 0, 50, readAbout);
        runAboutDialog(instance(), nullptr, version);
        // If the dialog never came up the timer is still running. It is killed before the ASSERT
        // can leave the test, because `seen` ends with this scope and a later tick would write to
        // it.
        KillTimer(nullptr, timer);
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.title, wide(desktop::kAboutTitle));
        EXPECT_EQ(seen.version, wide(version));
        EXPECT_EQ(seen.line, wide(desktop::kAboutLine));
        EXPECT_EQ(seen.ok, wide(desktop::kAboutOk));
        EXPECT_TRUE(seen.icon);
    }
    aboutSeen = nullptr;
}

TEST(TrayMenuTest, HasTheCommandsOfTheSharedMenuWithTheFirstDefaultAndDisabled) {
    const UniqueMenu menu = SystemTray::loadMenu(instance());
    ASSERT_NE(menu, nullptr);
    const int count = GetMenuItemCount(menu.get());
    // An ASSERT, because the loop uses the same index for the menu and for the shared table.
    ASSERT_EQ(count, static_cast<int>(std::size(desktop::kTrayMenu)));
    for (int i = 0; i < count; ++i) {
        const desktop::MenuItem& item = desktop::kTrayMenu[i];
        // Looked up by position, since a separator has no id of its own to be found by.
        const UINT state = GetMenuState(menu.get(), static_cast<UINT>(i), MF_BYPOSITION);
        if (item.id == 0) {
            EXPECT_NE(state & MF_SEPARATOR, 0u) << i;
            continue;
        }
        EXPECT_EQ(GetMenuItemID(menu.get(), i), static_cast<UINT>(item.id)) << i;
        wchar_t text[64] = {};
        GetMenuStringW(menu.get(), static_cast<UINT>(i), text, 64, MF_BYPOSITION);
        EXPECT_EQ(std::wstring(text), wide(item.text)) << i;
        // The first item is expected to be greyed and the others not, so an item greyed by
        // accident fails as well.
        EXPECT_EQ((state & MF_GRAYED) != 0, i == 0) << i;
    }
    // TRUE asks for the position instead of the id. GMDI_USEDISABLED is needed because the default
    // item is greyed and would otherwise be passed over.
    EXPECT_EQ(GetMenuDefaultItem(menu.get(), TRUE, GMDI_USEDISABLED), 0u);
}

// The frame of the tests: counts the calls the window makes.
class CountingFrame : public ShellFrame {
public:
    void OnTimer() override { ++timer; }
    void OnSessionLock() override { ++lock; }
    void OnSessionUnlock() override { ++unlock; }
    int timer = 0;
    int lock = 0;
    int unlock = 0;
};

// A frame window with recorded questions and answers.
struct FrameFixture {
    // The callbacks capture `this`, so a fixture must stay where it was made and must not be
    // copied or moved.
    explicit FrameFixture(bool answer) {
        ShellActions actions;
        // Stands in for the message box: it answers at once with the fixed answer, and caption and
        // text are kept as one string, "caption|text".
        actions.ask = [this, answer](const std::string& caption, const std::string& text) {
            questions.push_back(caption + "|" + text);
            return answer;
        };
        actions.about = [this] { ++about; };
        actions.sites = [this] { ++sites; };
        actions.requestRestart = [this] { ++restart; };
        actions.closed = [this] { ++closed; };
        window = std::make_unique<FrameWindow>(instance(), frame, std::move(actions));
    }
    CountingFrame frame;
    std::vector<std::string> questions;
    int about = 0;
    int sites = 0;
    int restart = 0;
    int closed = 0;
    // Declared last and so destroyed first, while the frame and the counters that its callbacks
    // use still exist.
    std::unique_ptr<FrameWindow> window;
};

TEST(FrameWindowTest, TimerAndSessionNoticesReachTheFrame) {
    FrameFixture fixture(false);
    FrameWindow& window = *fixture.window;
    ASSERT_TRUE(window.createWindow());
    EXPECT_FALSE(IsWindowVisible(window.window()));
    const HWND hwnd = window.window();
    SendMessageW(hwnd, WM_TIMER, FrameWindow::kTimerId, 0);
    SendMessageW(hwnd, WM_TIMER, 7, 0);  // another timer: not the expiry pass
    SendMessageW(hwnd, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1);
    // A second lock notice in a row is passed on like the first, so the expected count is 2.
    SendMessageW(hwnd, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1);
    SendMessageW(hwnd, WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 1);
    // A session change other than lock and unlock must leave both counts as they are.
    SendMessageW(hwnd, WM_WTSSESSION_CHANGE, WTS_SESSION_LOGON, 1);
    EXPECT_EQ(fixture.frame.timer, 1);
    EXPECT_EQ(fixture.frame.lock, 2);
    EXPECT_EQ(fixture.frame.unlock, 1);

    // The real timer, started as creation does, with a short interval set over it.
    window.startTimer();
    SetTimer(hwnd, FrameWindow::kTimerId, 10, nullptr);
    const DWORD start = GetTickCount();
    // The count is already 1 from the message sent above, so reaching 2 takes one tick of the real
    // timer. The unsigned difference stays right when GetTickCount wraps, and five seconds bound
    // the wait.
    while (fixture.frame.timer < 2 && GetTickCount() - start < 5000) {
        // Sleeps until a message arrives or 100 ms pass, so the loop does not spin.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        pumpMessages();
    }
    EXPECT_GE(fixture.frame.timer, 2);
    uint32_t error = 0;
    EXPECT_TRUE(window.registerSessionNotification(error)) << error;
}

TEST(FrameWindowTest, MenuCommandsReachTheirHandlers) {
    // For the first three rows the answer plays no part, as no question is expected. A confirmed
    // restart counts both as a restart and as a close, while a refused exit or restart changes
    // nothing.
    const struct {
        int command;
        bool answer;
        int about, sites, restart, closed;
        const char* question;  // the caption asked, or none
    } cases[] = {
        {desktop::kCommandCustomOptions, true, 0, 0, 0, 0, nullptr},
        {desktop::kCommandAbout, true, 1, 0, 0, 0, nullptr},
        {desktop::kCommandSites, true, 0, 1, 0, 0, nullptr},
        {desktop::kCommandExit, false, 0, 0, 0, 0, desktop::kExitCaption},
        {desktop::kCommandExit, true, 0, 0, 0, 1, desktop::kExitCaption},
        {desktop::kCommandRestart, false, 0, 0, 0, 0, desktop::kRestartCaption},
        {desktop::kCommandRestart, true, 0, 0, 1, 1, desktop::kRestartCaption},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each row, because a confirmed exit or restart destroys the window
        // and the counts start from zero.
        FrameFixture fixture(c.answer);
        ASSERT_TRUE(fixture.window->createWindow());
        const HWND hwnd = fixture.window->window();
        // As the tray menu's choice arrives: a posted WM_COMMAND, run by the message loop.
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(c.command, 0), 0);
        pumpMessages();
        EXPECT_EQ(fixture.about, c.about) << c.command;
        EXPECT_EQ(fixture.sites, c.sites) << c.command;
        EXPECT_EQ(fixture.restart, c.restart) << c.command << " " << c.answer;
        EXPECT_EQ(fixture.closed, c.closed) << c.command << " " << c.answer;
        // The window must be gone exactly in the rows where `closed` was called.
        EXPECT_EQ(IsWindow(hwnd) != FALSE, c.closed == 0) << c.command << " " << c.answer;
        if (c.question) {
            // An ASSERT, since the text check below reads the first element.
            ASSERT_EQ(fixture.questions.size(), 1u) << c.command;
            const std::string text =
                c.command == desktop::kCommandExit ? desktop::kExitQuestion : desktop::kRestartQuestion;
            EXPECT_EQ(fixture.questions[0], std::string(c.question) + "|" + text);
        } else {
            EXPECT_TRUE(fixture.questions.empty()) << c.command;
        }
    }
}

TEST(FrameWindowTest, ShowLogShowsTheLogWindow) {
    FrameFixture fixture(false);
    ASSERT_TRUE(fixture.window->createWindow());
    // The log window is made by a call of its own, after the frame window and before logWindow()
    // is used.
    ASSERT_TRUE(fixture.window->createLogWindow());
    const HWND log = fixture.window->logWindow()->window();
    EXPECT_FALSE(IsWindowVisible(log));
    SendMessageW(fixture.window->window(), WM_COMMAND, MAKEWPARAM(desktop::kCommandShowLog, 0), 0);
    EXPECT_TRUE(IsWindowVisible(log));
}

TEST(SystemTrayTest, TheIconCarriesItsTipAndADoubleClickPostsTheDefaultCommand) {
    FrameFixture fixture(true);
    ASSERT_TRUE(fixture.window->createWindow());
    const HWND frame = fixture.window->window();
    pumpMessages();
    // The tip field holds 128 characters with its terminator, so of the 200 given 127 must remain.
    EXPECT_TRUE(fixture.window->createTrayIcon(std::string(200, 'x'), nullptr));
    SystemTray& tray = *fixture.window->tray();
    EXPECT_EQ(tray.iconData().uID, SystemTray::kIconId);
    EXPECT_EQ(tray.iconData().uCallbackMessage, SystemTray::kCallbackMessage);
    EXPECT_EQ(std::wstring(tray.iconData().szTip), std::wstring(127, L'x'));

    // Another icon's callback, and a mouse move: no command.
    EXPECT_EQ(SendMessageW(tray.window(), SystemTray::kCallbackMessage, 1, WM_LBUTTONDBLCLK), 0);
    // The answer is 1 for a callback of this icon, even when the mouse message leads to nothing,
    // and 0 for another icon's.
    EXPECT_EQ(SendMessageW(tray.window(), SystemTray::kCallbackMessage, SystemTray::kIconId, WM_MOUSEMOVE), 1);
    MSG posted;
    EXPECT_FALSE(PeekMessageW(&posted, frame, WM_COMMAND, WM_COMMAND, PM_NOREMOVE));

    EXPECT_EQ(SendMessageW(tray.window(), SystemTray::kCallbackMessage, SystemTray::kIconId, WM_LBUTTONDBLCLK), 1);
    // PM_NOREMOVE looks at the command and leaves it queued, so that pumpMessages below still
    // delivers it to the frame.
    ASSERT_TRUE(PeekMessageW(&posted, frame, WM_COMMAND, WM_COMMAND, PM_NOREMOVE));
    EXPECT_EQ(LOWORD(posted.wParam), desktop::kCommandCustomOptions);
    pumpMessages();
    // The default item has no handler: nothing asked, nothing opened, nothing closed.
    EXPECT_TRUE(fixture.questions.empty());
    // The counters only go up, so a sum of zero means that each of them is zero.
    EXPECT_EQ(fixture.about + fixture.sites + fixture.restart + fixture.closed, 0);
    EXPECT_TRUE(IsWindow(frame));

    // The taskbar made again, without the icon: the icon is added again.
    NOTIFYICONDATAW gone = tray.iconData();
    // Removing the icon behind the tray object's back brings about the state a restarted taskbar
    // leaves: the object thinks it has an icon and the shell has none.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
    // Registering the same name gives the same message number throughout the session, so this is
    // the number the tray window gets by registering that name.
    SendMessageW(tray.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_FALSE(tray.hidden());
}

// Reads the open popup menu from inside its modal loop, then closes it.
UINT openMenuItems = 0;
void CALLBACK readOpenMenu(HWND, UINT, UINT_PTR timer, DWORD) {
    // "#32768" is the system's window class for popup menus. While none is open the timer keeps
    // running and the next tick looks again.
    const HWND menuWindow = FindWindowW(L"#32768", nullptr);
    if (!menuWindow) return;
    KillTimer(nullptr, timer);
    const auto menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
    openMenuItems = menu ? static_cast<UINT>(GetMenuItemCount(menu)) : 0;
    // Ends the menu's modal loop, without which the SendMessageW in the test would not return.
    EndMenu();
}

TEST(SystemTrayTest, ARightClickOpensTheMenuForTheFrame) {
    FrameFixture fixture(true);
    ASSERT_TRUE(fixture.window->createWindow());
    // The menu needs the tray's window, not a visible icon, so the test goes on where no taskbar
    // accepts the icon.
    ASSERT_TRUE(fixture.window->createTrayIcon("tip", nullptr) || fixture.window->tray()->window());
    pumpMessages();
    openMenuItems = 0;
    // Started before the click is sent, because that call blocks for as long as the menu is open.
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, readOpenMenu);
    const LRESULT result = SendMessageW(fixture.window->tray()->window(), SystemTray::kCallbackMessage,
                                        SystemTray::kIconId, WM_RBUTTONUP);
    KillTimer(nullptr, timer);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(openMenuItems, std::size(desktop::kTrayMenu));
    // After the menu, a null message goes to the frame so that the menu closes properly.
    MSG posted;
    EXPECT_TRUE(PeekMessageW(&posted, fixture.window->window(), WM_NULL, WM_NULL, PM_REMOVE));
}

}  // namespace
}  // namespace lumivane::win32
