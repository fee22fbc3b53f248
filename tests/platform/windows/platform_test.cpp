// The Windows platform layer under wine or Windows: programs started with exact arguments and
// variables, the single-instance mutex, the atomic file replacement and folder making, the
// shell's folders and path joining, the machine's identity, and ending connections.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sockets.h"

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

TEST_F(SocketTest, ExclusivePortIsNotTakenByAddressReuse) {
    const SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL yes = TRUE;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    EXPECT_NE(bind(other, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    closesocket(other);
}

}  // namespace
}  // namespace lumivane
