// The Windows platform layer under wine or Windows: programs started with exact arguments and
// variables, the single-instance mutex, the atomic file replacement and folder making, folder
// listing, regular files (and why one is refused), the regular-file write, appending, the
// shell's folders and path joining, the machine's identity, the agent's stop and timer requests,
// the owner of a connection's other end, and ending connections.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/sockets.h"
#include "platform/windows/handle.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder()
        : path_(fs::path(tempFolder()) / ("lumivane-platform-" + std::to_string(GetCurrentProcessId()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).generic_string(); }

private:
    fs::path path_;
};

struct ArgumentsCase {
    const char* what;
    std::vector<std::string> arguments;
};

class ProcessArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

// The command line that CreateProcessW gets is parsed back into exactly the arguments asked for.
TEST_P(ProcessArgumentsTest, ReachTheProgramUnchanged) {
    const ProgramRun run = runToEnd(SpawnRequest{.program = LUMIVANE_ECHO_ARGUMENTS,
                                                 .arguments = GetParam().arguments,
                                                 .environment = {{"LUMIVANE_ECHO", "abc"}}});
    std::string expected;
    for (const std::string& argument : GetParam().arguments) expected += "<" + argument + ">\r\n";
    EXPECT_EQ(run.output, expected + "abc\r\n");
    EXPECT_EQ(run.status, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessArgumentsTest,
    ::testing::Values(ArgumentsCase{"none", {}}, ArgumentsCase{"plain", {"-d", "sql:C:/db"}},
                      ArgumentsCase{"spaces_and_empty", {"a b", "", "  "}},
                      ArgumentsCase{"quotes", {"say \"hi\"", "\"", "x\"y"}},
                      ArgumentsCase{"backslashes", {"C:\\dir\\", "a\\\\b", "\\\"", "end\\\\"}},
                      ArgumentsCase{"unicode", {"\xe6\x96\x87\xe4\xbb\xb6"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ProcessTest, ProgramThatCannotStart) {
    TempFolder folder;
    const SpawnRequest request{.program = folder / "missing.exe", .arguments = {}, .environment = {}};
    const ProgramRun run = runToEnd(request);
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.output, "");
    EXPECT_FALSE(startDetached(request));
}

TEST(ProcessTest, StartDetachedRunsTheProgram) {
    // The program's own exit is not observable here; its start is: it gets a process id.
    const auto pid = startDetached(SpawnRequest{.program = LUMIVANE_ECHO_ARGUMENTS, .arguments = {"x"}, .environment = {}});
    ASSERT_TRUE(pid);
    EXPECT_GT(*pid, 0);
}

TEST(InstanceLockTest, OneHolderAtATime) {
    const std::string name = "lumivane-test-" + std::to_string(GetCurrentProcessId());
    std::optional<InstanceLock> first = InstanceLock::acquire(name);
    ASSERT_TRUE(first);
    EXPECT_FALSE(InstanceLock::acquire(name));
    InstanceLock moved(std::move(*first));
    EXPECT_FALSE(InstanceLock::acquire(name));
    moved.release();
    EXPECT_TRUE(InstanceLock::acquire(name));
}

TEST(FilesTest, AtomicWriteReplacesAndReadsBack) {
    TempFolder folder;
    const std::string path = folder / "settings.ini";
    ASSERT_TRUE(writeFileAtomically(path, "first"));
    ASSERT_TRUE(writeFileAtomically(path, std::string("second\0\r\n", 9)));
    EXPECT_EQ(readWholeFile(path), std::string("second\0\r\n", 9));
    EXPECT_EQ(fs::directory_iterator(fs::path(path).parent_path())->path().filename(), "settings.ini");
    EXPECT_FALSE(readWholeFile(folder / "none"));
    EXPECT_FALSE(writeFileAtomically(folder / "no/such/folder.ini", "x"));
}

TEST(FilesTest, MakeFoldersAndKinds) {
    TempFolder folder;
    const std::string deep = folder / "a/b\\c";
    ASSERT_TRUE(makeFolders(deep, 0700));
    EXPECT_TRUE(isDirectory(deep));
    EXPECT_TRUE(makeFolders(deep, 0700));
    EXPECT_EQ(isRegularFile(deep), false);
    ASSERT_TRUE(writeFileAtomically(folder / "file", "x"));
    EXPECT_EQ(isRegularFile(folder / "file"), true);
    EXPECT_TRUE(fileExists(folder / "file"));
    EXPECT_FALSE(isDirectory(folder / "file"));
    errno = 0;
    EXPECT_EQ(isRegularFile(folder / "none"), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    // A file where a folder should go.
    EXPECT_FALSE(makeFolders(folder / "file/sub", 0700));
    EXPECT_TRUE(isPrivateFolder(folder / "a"));
    EXPECT_FALSE(isPrivateFolder(folder / "file"));
}

TEST(FilesTest, FolderEntriesAreSortedByByteValue) {
    TempFolder folder;
    ASSERT_TRUE(makeFolders(folder / "list/sub", 0700));
    // Names are UTF-8 (not through std::filesystem::path, which reads narrow text in another
    // code page); Windows names ignore case, so "B.DLL" and "a.dll" are two files.
    for (const char* name : {"b.dll", "B.DLL.txt", "文件.txt", "a.dll"}) {
        ASSERT_TRUE(writeFileAtomically(folder / "list" + "/" + name, "x"));
    }
    EXPECT_EQ(folderEntries(folder / "list"),
              (std::vector<std::string>{"B.DLL.txt", "a.dll", "b.dll", "sub", "文件.txt"}));
    EXPECT_EQ(folderEntries(folder / "list/sub"), std::vector<std::string>{});
    EXPECT_EQ(folderEntries(folder / "none"), std::nullopt);
    EXPECT_EQ(folderEntries(folder / "list/a.dll"), std::nullopt) << "a file is no folder";
}

TEST(FilesTest, RegularFileReadsDiskFilesOnly) {
    TempFolder folder;
    const std::string content = std::string("line\r\n\0bytes", 12) + std::string(70000, 'z');
    ASSERT_TRUE(writeFileAtomically(folder / "data", content));
    auto file = RegularFile::open(folder / "data");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), content.size());
    file->adviseSequential();
    uint8_t head[4] = {};
    EXPECT_EQ(file->read(head), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), "line");
    std::string rest;
    EXPECT_TRUE(file->readRest(rest));
    EXPECT_EQ(rest, content.substr(4));
    EXPECT_EQ(file->read(head), 0u) << "at the end";
    // A folder, a device and a missing name are refused without waiting.
    EXPECT_FALSE(RegularFile::open(folder / ""));
    EXPECT_FALSE(RegularFile::open("NUL"));
    EXPECT_FALSE(RegularFile::open(folder / "none"));
}

TEST(FilesTest, RegularFileTellsWhyAndTheRegularWriteRefusesWhatIsNoFile) {
    TempFolder folder;
    ASSERT_TRUE(makeFolders(folder / "sub", 0700));
    const struct {
        std::string path;
        FileRefusal why;
    } refused[] = {
        {folder / "sub", FileRefusal::notRegular},
        {"NUL", FileRefusal::notRegular},
        {folder / "none", FileRefusal::missing},
        {folder / "no/such", FileRefusal::missing},
    };
    for (const auto& row : refused) {
        FileRefusal why = FileRefusal::failed;
        EXPECT_FALSE(RegularFile::open(row.path, why)) << row.path;
        EXPECT_EQ(why, row.why) << row.path;
    }

    FileRefusal why = FileRefusal::failed;
    ASSERT_TRUE(writeRegularFileAtomically(folder / "new.pfx", "first", 0600, why));
    ASSERT_TRUE(writeRegularFileAtomically(folder / "new.pfx", "second", 0600, why)) << "a file is replaced";
    EXPECT_EQ(readWholeFile(folder / "new.pfx"), "second");
    EXPECT_FALSE(writeRegularFileAtomically(folder / "sub", "x", 0600, why));
    EXPECT_EQ(why, FileRefusal::notRegular);
    EXPECT_TRUE(isDirectory(folder / "sub"));
    EXPECT_FALSE(writeRegularFileAtomically(folder / "no/such.pfx", "x", 0600, why));
    EXPECT_EQ(why, FileRefusal::missing);
    EXPECT_EQ(folderEntries(folder / ""), (std::vector<std::string>{"new.pfx", "sub"})) << "no temporary file is left";
}

TEST(FilesTest, AppendToOwnFileAddsWholeRecords) {
    TempFolder folder;
    const std::string log = folder / "agent.log";
    EXPECT_EQ(appendToOwnFile(log, "first\n"), 6u);
    EXPECT_EQ(appendToOwnFile(log, "第二\n"), 13u);
    EXPECT_EQ(readWholeFile(log), "first\n第二\n");
    EXPECT_EQ(appendToOwnFile(folder / "", "x"), std::nullopt) << "a folder is no log file";
    EXPECT_EQ(appendToOwnFile(folder / "no/such/file", "x"), std::nullopt);
}

TEST(FilesTest, ModesAndProgramsByName) {
    TempFolder folder;
    ASSERT_TRUE(writeFileAtomically(folder / "tool.EXE", "MZ"));
    ASSERT_TRUE(writeFileAtomically(folder / "tool.txt", "MZ"));
    EXPECT_TRUE(isExecutableFile(folder / "tool.EXE"));
    EXPECT_FALSE(isExecutableFile(folder / "tool.txt"));
    EXPECT_FALSE(isExecutableFile(folder / "none.exe"));
    EXPECT_TRUE(isExecutableFile(programPath()));
    EXPECT_TRUE(setFileMode(folder / "tool.txt", 0600));
    EXPECT_FALSE(setFileMode(folder / "none", 0600));
    EXPECT_EQ(programFileName("lumivane45"), "lumivane45.exe");
}

TEST(PathsTest, RealPathResolvesDotsAndSeparators) {
    TempFolder folder;
    ASSERT_TRUE(makeFolders(folder / "a/b", 0700));
    const std::string real = realPath(folder / "a/b");
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(realPath(folder / "a/./b/../b"), real);
    EXPECT_EQ(realPath(folder / "a\\b"), real);
    EXPECT_EQ(real.find('/'), std::string::npos) << real;
    EXPECT_FALSE(real.starts_with("\\\\?\\")) << real;
    EXPECT_TRUE(real.ends_with("\\a\\b")) << real;
    EXPECT_EQ(realPath(folder / "a/none"), "");
}

TEST(PathsTest, ShellFoldersAndProgram) {
    EXPECT_TRUE(isDirectory(documentsFolder())) << documentsFolder();
    EXPECT_TRUE(isDirectory(homeFolder())) << homeFolder();
    const std::string temp = tempFolder();
    EXPECT_EQ(temp.back(), '\\');
    EXPECT_TRUE(isDirectory(temp));
    EXPECT_EQ(programName(), "test_windows_platform.exe");
    EXPECT_EQ(joinPath(programFolder(), programName()), programFolder() + "/" + programName());
    EXPECT_TRUE(fileExists(programPath()));
}

TEST(PathsTest, JoinTakesEitherSeparator) {
    EXPECT_EQ(joinPath("C:\\agent\\", "x.dll"), "C:\\agent\\x.dll");
    EXPECT_EQ(joinPath("C:\\agent", "x.dll"), "C:\\agent/x.dll");
    EXPECT_EQ(joinPath("C:/agent/", "\\x.dll"), "C:/agent/x.dll");
    EXPECT_EQ(joinPath("", "x.dll"), "/x.dll");
}

TEST(MachineTest, KernelVersionAndAdapterAddress) {
    const std::string kernel = kernelNameAndRelease();
    ASSERT_TRUE(kernel.starts_with("Windows ")) << kernel;
    EXPECT_NE(kernel.find_first_of("0123456789"), std::string::npos) << kernel;
    // A machine may have no network adapter; one that is named has a real address.
    if (const auto address = firstHardwareAddress()) {
        EXPECT_NE(*address, (std::array<uint8_t, 6>{})) << "an all-zero address is never chosen";
    }
}

TEST(MachineTest, ProcessIdIsTheSystemsNotTheThreads) {
    DWORD threadId = 0;
    std::thread([&threadId] { threadId = GetCurrentThreadId(); }).join();
    EXPECT_EQ(processId(), GetCurrentProcessId());
    EXPECT_NE(processId(), threadId);
}

// The timer request is the named event "Local\<program name>-timer": another program sets it.
// The desktop's language is fixed for a process when it starts, so each case is its own run:
// CTest starts this test with a locale and the answer it must give (windows_locale_*); a run
// without LUMIVANE_EXPECT_DESKTOP has nothing to compare with.
TEST(MachineTest, TraditionalChineseDesktopFollowsTheUsersLocale) {
    const char* expected = std::getenv("LUMIVANE_EXPECT_DESKTOP");
    if (!expected) GTEST_SKIP() << "run by the windows_locale_* tests with a locale";
    EXPECT_EQ(isTraditionalChineseDesktop(), std::string(expected) == "zh-TW") << "expected " << expected;
}

TEST(SignalsTest, TimerEventAndTimeout) {
    blockAgentSignals();
    EXPECT_EQ(waitForAgentSignal(std::chrono::seconds(0)), AgentSignal::timedOut);
    const std::wstring name = L"Local\\test_windows_platform.exe-timer";
    const windows::UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    ASSERT_TRUE(event.valid()) << "the agent's timer event is made by blockAgentSignals";
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(waitForAgentSignal(std::chrono::seconds(5)), AgentSignal::runTimer);
    EXPECT_EQ(waitForAgentSignal(std::chrono::seconds(0)), AgentSignal::timedOut) << "one pass per request";
}

TEST(SocketOwnerTest, CurrentUserIsASid) {
    const UserId user = currentUserId();
    EXPECT_TRUE(user.starts_with("S-1-")) << user;
    EXPECT_EQ(userIdText(user), user);
}

// A connected pair of loopback TCP sockets, the listening one bound with exclusive use.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        useAddressExclusively(static_cast<int>(listener));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        int size = sizeof bound;
        getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
        server = accept(listener, nullptr, nullptr);
        ASSERT_NE(server, INVALID_SOCKET);
    }
    void TearDown() override {
        for (SOCKET s : {client, server, listener}) {
            if (s != INVALID_SOCKET) closesocket(s);
        }
        WSACleanup();
    }
    // What the client's next read gets: 0 at an orderly end, -1 with the error otherwise. (The
    // reset of abortSocket is not tested here: wine passes on the Linux kernel's answer to a
    // reset after the end, which is not Windows'.)
    std::pair<int, int> clientRead() {
        char byte = 0;
        const int got = recv(client, &byte, 1, 0);
        return {got, got < 0 ? WSAGetLastError() : 0};
    }
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
    sockaddr_in bound{};
};

TEST_F(SocketTest, ShutdownEndsTheConnectionInOrder) {
    shutdownSocket(static_cast<int>(server));
    EXPECT_EQ(clientRead(), std::make_pair(0, 0));
}

// Both ends are this process's: each end's peer is found in the TCP table and its owner is us.
TEST_F(SocketTest, PeerOwnerOfALoopbackConnection) {
    const UserId self = currentUserId();
    EXPECT_EQ(socketPeerOwner(static_cast<int>(server)), self);
    EXPECT_EQ(socketPeerOwner(static_cast<int>(client)), self);
    EXPECT_EQ(socketPeerOwner(static_cast<int>(listener)), std::nullopt) << "a listening socket has no peer";
}

TEST_F(SocketTest, ExclusivePortIsNotTakenByAddressReuse) {
    const SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL yes = TRUE;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    EXPECT_NE(bind(other, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    closesocket(other);
}

}  // namespace
}  // namespace lumivane
