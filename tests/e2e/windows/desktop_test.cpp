// The agent with its Windows desktop shell (desktop/lumivane45.exe) in a copy of the staged
// program folder (LUMIVANE_WINDOWS_STAGE): it serves, makes its hidden frame window, its log
// window and (without NOTRAY) its tray window, keeps a second copy out, and ends with status 0
// when its frame window is closed. It needs a display (under wine, an X server).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/windows/windows_e2e.h"
#include "platform/windows/handle.h"

namespace {

namespace fs = std::filesystem;
using lumivane::test::freeLocalPort;
using lumivane::test::readText;
using lumivane::windows::UniqueHandle;

// A top-level window of `process` with the class `className` (and the title, when given); with
// `otherThan`, of any process but that one.
struct WindowSearch {
    DWORD process;
    const wchar_t* className;
    const wchar_t* title;
    HWND found;
    DWORD otherThan = 0;
};

BOOL CALLBACK matchWindow(HWND window, LPARAM parameter) {
    auto& search = *reinterpret_cast<WindowSearch*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (search.otherThan ? owner == search.otherThan : owner != search.process) return TRUE;
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    if (std::wstring(name) != search.className) return TRUE;
    if (search.title) {
        wchar_t title[128] = {};
        GetWindowTextW(window, title, 128);
        if (std::wstring(title) != search.title) return TRUE;
    }
    search.found = window;
    return FALSE;
}

HWND findWindow(DWORD process, const wchar_t* className, const wchar_t* title = nullptr) {
    WindowSearch search{process, className, title, nullptr};
    EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// findWindow, asked again every 100 ms for up to `seconds`.
HWND awaitWindow(const WindowSearch& wanted, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        WindowSearch search = wanted;
        EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
}

class DesktopAgent {
public:
    DesktopAgent() {
        root_ = fs::temp_directory_path() / ("lumivane-desktop-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::copy(LUMIVANE_WINDOWS_STAGE, folder(), fs::copy_options::recursive);
        fs::copy_file(LUMIVANE_DESKTOP_PROGRAM, folder() / "lumivane45.exe", fs::copy_options::overwrite_existing);
        std::ofstream(folder() / "setting.ini", std::ios::binary)
            << "[Agent]\nport=" << freeLocalPort() << "\n";
    }
    ~DesktopAgent() {
        if (process_.valid() && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), 10000);
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    DesktopAgent(const DesktopAgent&) = delete;
    DesktopAgent& operator=(const DesktopAgent&) = delete;

    fs::path folder() const { return root_ / "program"; }

    // Starts a copy with `arguments`; its output goes to `outputName` in the test's folder.
    UniqueHandle launch(const std::wstring& arguments, const std::string& outputName, DWORD* id = nullptr) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const UniqueHandle output(CreateFileW((root_ / outputName).wstring().c_str(), FILE_APPEND_DATA,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output.get();
        startup.hStdError = output.get();
        std::wstring line = L"\"" + (folder() / "lumivane45.exe").wstring() + L"\"" + arguments;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder().wstring().c_str(),
                            &startup, &process))
            return UniqueHandle();
        CloseHandle(process.hThread);
        if (id) *id = process.dwProcessId;
        return UniqueHandle(process.hProcess);
    }

    // Starts the agent and waits for its "serving" line; false when it ends or says nothing for
    // 60 seconds.
    bool start(const std::wstring& arguments) {
        process_ = launch(arguments, "agent.out", &id_);
        if (!process_.valid()) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (readText(root_ / "agent.out").find("serving https://localhost:") != std::string::npos) return true;
            if (WaitForSingleObject(process_.get(), 100) != WAIT_TIMEOUT) return false;
        }
        return false;
    }

    // Waits up to 30 seconds for the agent's end; its exit status, or -1 when it still runs.
    long waitForExit() {
        if (WaitForSingleObject(process_.get(), 30000) != WAIT_OBJECT_0) return -1;
        DWORD status = 0;
        GetExitCodeProcess(process_.get(), &status);
        return static_cast<long>(status);
    }

    DWORD id() const { return id_; }

private:
    fs::path root_;
    UniqueHandle process_;
    DWORD id_ = 0;
};

TEST(DesktopAgentTest, ServesWithItsWindowsKeepsASecondCopyOutAndEndsWhenItsFrameCloses) {
    DesktopAgent agent;
    ASSERT_TRUE(agent.start(L""));
    const HWND frame = findWindow(agent.id(), L"Lumivane45.MainFrame");
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(IsWindowVisible(frame));
    const HWND log = findWindow(agent.id(), L"#32770", L"\x4F5C\x696D\x8A18\x9304\x6AA2\x8996");  // 作業記錄檢視
    ASSERT_NE(log, nullptr);
    EXPECT_FALSE(IsWindowVisible(log));
    EXPECT_NE(findWindow(agent.id(), L"Lumivane45.TrayWindow"), nullptr);
    // The log window has the start's lines: the service line among them.
    wchar_t text[4096] = {};
    GetDlgItemTextW(log, 1000, text, 4096);
    EXPECT_NE(std::wstring(text).find(L"https \x670D\x52D9\x5DF2\x7D93\x555F\x52D5, port"), std::wstring::npos);

    // A second copy in the same session ends at once, silently, with status 0.
    const UniqueHandle second = agent.launch(L"", "second.out");
    ASSERT_TRUE(second.valid());
    ASSERT_EQ(WaitForSingleObject(second.get(), 30000), WAIT_OBJECT_0);
    DWORD status = 1;
    GetExitCodeProcess(second.get(), &status);
    EXPECT_EQ(status, 0u);

    PostMessageW(frame, WM_CLOSE, 0, 0);
    EXPECT_EQ(agent.waitForExit(), 0);
}

TEST(DesktopAgentTest, NoTrayKeepsTheFrameWithoutATrayIcon) {
    DesktopAgent agent;
    ASSERT_TRUE(agent.start(L" /NoTray"));
    const HWND frame = findWindow(agent.id(), L"Lumivane45.MainFrame");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(findWindow(agent.id(), L"Lumivane45.TrayWindow"), nullptr);
    PostMessageW(frame, WM_CLOSE, 0, 0);
    EXPECT_EQ(agent.waitForExit(), 0);
}

TEST(DesktopAgentTest, RestartAskedAndConfirmedStartsANewCopyWithoutOptions) {
    DesktopAgent agent;
    ASSERT_TRUE(agent.start(L" NOTRAY"));
    const HWND frame = findWindow(agent.id(), L"Lumivane45.MainFrame");
    ASSERT_NE(frame, nullptr);

    // The tray menu's restart: the question box (caption 重新啟動) answered Yes.
    PostMessageW(frame, WM_COMMAND, 32773, 0);
    const HWND question = awaitWindow({agent.id(), L"#32770", L"\x91CD\x65B0\x555F\x52D5", nullptr}, 20);
    ASSERT_NE(question, nullptr);
    PostMessageW(question, WM_COMMAND, IDYES, 0);
    EXPECT_EQ(agent.waitForExit(), 0);

    // The new copy has no options, so it has its tray icon although the first had NOTRAY.
    const HWND newFrame = awaitWindow({0, L"Lumivane45.MainFrame", nullptr, nullptr, agent.id()}, 60);
    ASSERT_NE(newFrame, nullptr);
    DWORD newId = 0;
    GetWindowThreadProcessId(newFrame, &newId);
    const UniqueHandle newProcess(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, newId));
    ASSERT_TRUE(newProcess.valid());
    EXPECT_NE(awaitWindow({newId, L"Lumivane45.TrayWindow", nullptr, nullptr}, 30), nullptr);
    PostMessageW(newFrame, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(newProcess.get(), 30000) != WAIT_OBJECT_0) {
        TerminateProcess(newProcess.get(), 1);
        ADD_FAILURE() << "the restarted copy did not end when its frame window closed";
    }
}

TEST(DesktopAgentTest, ExitAnsweredNoKeepsTheAgentRunning) {
    DesktopAgent agent;
    ASSERT_TRUE(agent.start(L" NOTRAY"));
    const HWND frame = findWindow(agent.id(), L"Lumivane45.MainFrame");
    ASSERT_NE(frame, nullptr);
    PostMessageW(frame, WM_COMMAND, 57665, 0);
    const HWND question = awaitWindow({agent.id(), L"#32770", L"\x7D50\x675F", nullptr}, 20);  // 結束
    ASSERT_NE(question, nullptr);
    PostMessageW(question, WM_COMMAND, IDNO, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(IsWindow(frame));
    PostMessageW(frame, WM_CLOSE, 0, 0);
    EXPECT_EQ(agent.waitForExit(), 0);
}

}  // namespace
