// The owner lookup of a loopback connection's peer with the system's calls made to fail through
// the platform's seam (platform/windows/peer_lookup.h): transient failures of the TCP table are
// retried, so the user's own connection keeps its owner; another user's connection keeps its
// owner too; a lookup that never succeeds gives no owner, which the listener refuses.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "platform/windows/peer_lookup.h"

namespace lumivane {
namespace {

using windows::PeerLookupCalls;

// A loopback listener; each connection() is a fresh pair of connected sockets.
class Loopback {
public:
    Loopback() {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 8);
        int size = sizeof bound_;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&bound_), &size);
    }
    ~Loopback() {
        closeConnection();
        closesocket(listener_);
        WSACleanup();
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    // The accepted end of a new connection (the previous one is closed).
    int connection() {
        closeConnection();
        client_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connect(client_, reinterpret_cast<sockaddr*>(&bound_), sizeof bound_) != 0) return -1;
        server_ = accept(listener_, nullptr, nullptr);
        return server_ == INVALID_SOCKET ? -1 : static_cast<int>(server_);
    }

private:
    void closeConnection() {
        for (SOCKET* s : {&client_, &server_}) {
            if (*s != INVALID_SOCKET) closesocket(*s);
            *s = INVALID_SOCKET;
        }
    }
    SOCKET listener_ = INVALID_SOCKET, client_ = INVALID_SOCKET, server_ = INVALID_SOCKET;
    sockaddr_in bound_{};
};

// What the injected calls did, and how they misbehave.
struct Script {
    // The error each call of the table gives before the real table is read: calls beyond the
    // list read it; `repeat` makes the list start over after each table read whole.
    std::vector<DWORD> failures;
    bool repeat = false;
    // The process every row of the table is given (0: the system's own rows), and its user.
    DWORD ownerPid = 0;
    std::optional<UserId> ownerUser;

    size_t tableCalls = 0;
    size_t position = 0;
    std::vector<std::chrono::milliseconds> pauses;
};

class PeerLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        PeerLookupCalls calls = windows::systemPeerLookupCalls();
        const auto system = calls.readTcpTable;
        calls.readTcpTable = [this, system](void* table, DWORD* size, ULONG family) -> DWORD {
            ++script.tableCalls;
            if (script.position < script.failures.size()) return script.failures[script.position++];
            const DWORD result = system(table, size, family);
            if (script.repeat && result == NO_ERROR) script.position = 0;
            if (result == NO_ERROR && script.ownerPid != 0 && family == AF_INET) {
                auto* rows = static_cast<MIB_TCPTABLE_OWNER_PID*>(table);
                for (DWORD i = 0; i < rows->dwNumEntries; ++i) rows->table[i].dwOwningPid = script.ownerPid;
            }
            return result;
        };
        calls.processUser = [this](DWORD pid) -> std::optional<UserId> {
            return pid == script.ownerPid ? script.ownerUser : std::nullopt;
        };
        calls.pause = [this](std::chrono::milliseconds time) { script.pauses.push_back(time); };
        previous_ = windows::replacePeerLookupCalls(std::move(calls));
    }
    void TearDown() override { windows::replacePeerLookupCalls(std::move(previous_)); }

    Script script;
    Loopback loopback;

private:
    PeerLookupCalls previous_;
};

// The user's own connections keep their owner however the table fails in passing: the errors a
// loaded system (and wine) gives, a table that grows under each sizing call, and two of every
// three reads failing.
TEST_F(PeerLookupTest, OwnConnectionsSurviveTransientFailures) {
    const UserId self = currentUserId();
    struct Case {
        const char* name;
        std::vector<DWORD> failures;
        bool repeat;
    };
    const std::vector<Case> cases = {
        {"out of memory (14)", {ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY}, false},
        {"not enough memory (8)", {ERROR_NOT_ENOUGH_MEMORY}, false},
        {"table still growing", std::vector<DWORD>(9, ERROR_INSUFFICIENT_BUFFER), false},
        {"two of every three reads fail", {ERROR_OUTOFMEMORY, ERROR_NOT_ENOUGH_MEMORY}, true},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            script.failures = c.failures;
            script.repeat = c.repeat;
            script.position = 0;
            const int fd = loopback.connection();
            ASSERT_GE(fd, 0);
            EXPECT_EQ(socketPeerOwner(fd), self) << c.name << ", connection " << round;
        }
    }
    EXPECT_FALSE(script.pauses.empty());
}

// Another user's connection is named as that user's (and so refused) through the same failures;
// a process whose token cannot be read gives no owner.
TEST_F(PeerLookupTest, AnotherUsersConnectionKeepsItsOwner) {
    script.ownerPid = 4242;
    script.ownerUser = "S-1-5-21-1-2-3-1001";
    for (int round = 0; round < 3; ++round) {
        script.failures = {ERROR_OUTOFMEMORY, ERROR_NOT_ENOUGH_MEMORY};
        script.position = 0;
        const int fd = loopback.connection();
        ASSERT_GE(fd, 0);
        const std::optional<UserId> owner = socketPeerOwner(fd);
        EXPECT_EQ(owner, script.ownerUser);
        EXPECT_NE(owner, currentUserId());
    }
    script.ownerUser.reset();
    EXPECT_EQ(socketPeerOwner(loopback.connection()), std::nullopt);
}

// A table that never comes gives no owner after a bounded number of attempts with doubling
// waits; an error that does not pass ends the lookup at once.
TEST_F(PeerLookupTest, FailuresThatDoNotPassGiveNoOwner) {
    const int fd = loopback.connection();
    ASSERT_GE(fd, 0);
    script.failures.assign(100, ERROR_OUTOFMEMORY);
    EXPECT_EQ(socketPeerOwner(fd), std::nullopt);
    EXPECT_EQ(script.tableCalls, static_cast<size_t>(windows::kPeerLookupAttempts));
    ASSERT_EQ(script.pauses.size(), static_cast<size_t>(windows::kPeerLookupAttempts - 1));
    for (size_t i = 1; i < script.pauses.size(); ++i) EXPECT_EQ(script.pauses[i], 2 * script.pauses[i - 1]);

    script = Script{};
    script.failures = {ERROR_INVALID_PARAMETER, NO_ERROR};
    EXPECT_EQ(socketPeerOwner(fd), std::nullopt);
    EXPECT_EQ(script.tableCalls, 1u);
    EXPECT_TRUE(script.pauses.empty());
}

TEST(PeerLookupErrors, OnlyShortageAndGrowthPass) {
    EXPECT_TRUE(windows::transientTableError(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(windows::transientTableError(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(windows::transientTableError(ERROR_OUTOFMEMORY));
    EXPECT_FALSE(windows::transientTableError(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(windows::transientTableError(ERROR_NOT_SUPPORTED));
}

}  // namespace
}  // namespace lumivane
