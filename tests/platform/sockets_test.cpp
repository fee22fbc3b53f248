/*
 * Checks who owns the other end of a TCP connection, and that a listening socket's queue can be
 * made longer while it listens. The owner tests run the same expectations through each row of
 * kLookups, so socketPeerOwner and the two lookups listed beside it must agree. loopbackPair makes
 * both ends inside this process, which is why currentUserId() is the right answer from either
 * side. The queue test asks the external program ss for the length, so it reads what the kernel
 * holds.
 */
#include "platform/sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "platform/unique_fd.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

// A connected loopback pair of the family: the accepted end and the connecting end.
struct LoopbackPair {
    UniqueFd accepted;
    UniqueFd connecting;
};

// Gives nullopt when a step fails, which lets the caller tell a missing address family from a
// wrong owner. The port stays 0 from the zeroed address, so bind picks a free one and parallel
// runs do not collide.
std::optional<LoopbackPair> loopbackPair(int family) {
    UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return std::nullopt;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        size = sizeof in6;
    }
    // getsockname writes the chosen port back into address, and connect below needs it there;
    // before this call the port is still 0.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return std::nullopt;
    }
    LoopbackPair pair;
    pair.connecting.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // One thread can connect first and accept afterwards: the kernel completes the handshake into
    // the listen queue, so this blocking connect does not wait for accept.
    if (::connect(pair.connecting.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) return std::nullopt;
    pair.accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!pair.accepted.valid()) return std::nullopt;
    return pair;
}

struct Lookup {
    const char* name;
    std::function<std::optional<UserId>(int)> find;
};

const Lookup kLookups[] = {
    {"socketPeerOwner", socketPeerOwner},
    {"socket diagnostics", peerOwnerBySocketDiagnostics},
    {"/proc table", peerOwnerByProcTable},
};

TEST(SocketPeerOwner, APeerOfOurOwnIsOurs) {
    for (const int family : {AF_INET, AF_INET6}) {
        const auto pair = loopbackPair(family);
        if (!pair) {
            // Only IPv6 may be absent; without an IPv4 pair the test fails here, so it cannot pass
            // having checked nothing.
            ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
            continue;  // a machine without IPv6 loopback
        }
        for (const auto& lookup : kLookups) {
            SCOPED_TRACE(std::string(lookup.name) + (family == AF_INET ? " IPv4" : " IPv6"));
            // Both ends: the server's view of its client, and the client's view of the server.
            EXPECT_EQ(lookup.find(pair->accepted.get()), currentUserId());
            EXPECT_EQ(lookup.find(pair->connecting.get()), currentUserId());
        }
    }
}

TEST(SocketPeerOwner, NoPeerNoOwner) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const UniqueFd readEnd(pipeEnds[0]);
    const UniqueFd writeEnd(pipeEnds[1]);
    const UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Three ways to have no peer: a descriptor that is no socket, a TCP socket never connected,
    // and no descriptor at all.
    for (const auto& lookup : kLookups) {
        SCOPED_TRACE(lookup.name);
        EXPECT_EQ(lookup.find(readEnd.get()), std::nullopt);
        EXPECT_EQ(lookup.find(unconnected.get()), std::nullopt);
        EXPECT_EQ(lookup.find(-1), std::nullopt);
    }
}

// A refused connection's log line names the user by number, as "uid 1000".
TEST(SocketPeerOwner, UserTextIsTheNumber) {
    EXPECT_EQ(userIdText(0), "0");
    EXPECT_EQ(userIdText(1000), "1000");
    // 4294967294 is 2^32 - 2, above the signed 32-bit maximum of 2147483647; passed through a
    // signed int it would print as -2.
    EXPECT_EQ(userIdText(4294967294u), "4294967294");
}

}  // namespace
}  // namespace lumivane

namespace lumivane {
namespace {

// A listening socket made with a queue of 5 gets kListenBacklog places; ss shows a listening
// socket's queue length as its Send-Q.
TEST(ListenQueue, ALongerQueueForAListeningSocket) {
    if (::access("/usr/bin/ss", X_OK) != 0 && ::access("/bin/ss", X_OK) != 0) GTEST_SKIP() << "needs ss (iproute2)";
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener.get(), 5), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const auto queueLength = [&port] {
        std::string output;
        test::runProgram({"ss", "-Hltn", "sport = :" + port}, &output);
        std::istringstream fields(output);
        std::string state, received, queue;
        fields >> state >> received >> queue;
        return queue;
    };
    EXPECT_EQ(queueLength(), "5");
    lengthenListenQueue(listener.get());
    // Linux cuts a listen queue to net.core.somaxconn, so this holds only where that limit is at
    // least kListenBacklog.
    EXPECT_EQ(queueLength(), std::to_string(kListenBacklog));
}

}  // namespace
}  // namespace lumivane
