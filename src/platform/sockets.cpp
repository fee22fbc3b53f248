/*
 * Finds which user owns the far end of a TCP connection, and sets socket and allocator options for
 * the service. The lookup reads both addresses from the connected descriptor and searches for the
 * socket that has them the other way round, since the peer's local end is this side's remote end.
 * It asks the kernel over netlink first and scans the /proc table when that gives no owner. The
 * remaining functions are thin, independent wrappers that ignore failures of the system calls,
 * except the IPv6 probe, whose result is the answer.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/unique_fd.h"

namespace lumivane {
namespace {

struct Ends {
    sockaddr_storage local{};
    sockaddr_storage peer{};
};

// Gives nullopt for an unconnected socket and for families other than IPv4 and IPv6. The helpers
// below rely on this: they treat whatever is not AF_INET as IPv6.
std::optional<Ends> endsOf(int fd) {
    Ends ends;
    socklen_t localSize = sizeof ends.local;
    socklen_t peerSize = sizeof ends.peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &localSize) != 0) return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &peerSize) != 0) return std::nullopt;
    const auto family = ends.local.ss_family;
    if ((family != AF_INET && family != AF_INET6) || ends.peer.ss_family != family) return std::nullopt;
    return ends;
}

// The address and port of one end, as the diagnostics identify a socket (network byte order).
void fillEnd(const sockaddr_storage& end, __be16& port, __be32 (&address)[4]) {
    // IPv4 sets only the first of the four words; the other three keep the zeros of the caller's
    // value-initialised query.
    if (end.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(end);
        port = in.sin_port;
        address[0] = in.sin_addr.s_addr;
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
        port = in6.sin6_port;
        std::memcpy(address, &in6.sin6_addr, sizeof in6.sin6_addr);
    }
}

// The kernel tables print an address as its 32-bit words in memory order and the port in host
// order, all upper-case hex.
std::string tableEnd(const sockaddr_storage& end) {
    char text[64];
    if (end.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(end);
        // On a little-endian machine the IPv4 loopback address with port 8080 gives
        // "0100007F:1F90": the address word is printed unswapped, the port after ntohs.
        std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(in.sin_addr.s_addr), ntohs(in.sin_port));
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
        uint32_t words[4];
        std::memcpy(words, &in6.sin6_addr, sizeof words);
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                      ntohs(in6.sin6_port));
    }
    return text;
}

}  // namespace

std::optional<UserId> peerOwnerBySocketDiagnostics(int fd) {
    const auto ends = endsOf(fd);
    if (!ends) return std::nullopt;
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for the one socket that matches, so a single answer is read
    // below.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = static_cast<__u8>(ends->local.ss_family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    // The peer's socket: its own end is our peer address, its remote end our local address.
    fillEnd(ends->peer, query.request.id.idiag_sport, query.request.id.idiag_src);
    fillEnd(ends->local, query.request.id.idiag_dport, query.request.id.idiag_dst);
    // No cookie is known for the peer's socket, so addresses and ports alone identify it.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char answer[8192];
    ssize_t size;
    do {
        size = ::recv(diag.get(), answer, sizeof answer, 0);
    } while (size < 0 && errno == EINTR);
    if (size <= 0) return std::nullopt;
    // The first message answers (NLMSG_OK's checks, without its mix of signed and unsigned).
    const auto received = static_cast<size_t>(size);
    const auto* message = reinterpret_cast<const nlmsghdr*>(answer);
    // The order matters: the received size must cover a header before nlmsg_len is read, and that
    // length must then fit in what arrived.
    if (received < sizeof(nlmsghdr) || message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > received) {
        return std::nullopt;
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: not found
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    return found->idiag_uid;
}

std::optional<UserId> peerOwnerByProcTable(int fd) {
    const auto ends = endsOf(fd);
    if (!ends) return std::nullopt;
    // The table lists the peer's socket from its own side, so our peer address is sought in the
    // local column and our local address in the remote one.
    const std::string own = tableEnd(ends->peer);
    const std::string remote = tableEnd(ends->local);
    std::ifstream table(ends->local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state, queues, timer, retransmits, uid;
        // The user id is the eighth field when split at blanks, because each queue pair and timer
        // pair is joined by a colon into one word. Rows with fewer fields are skipped.
        if (!(fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (local != own || rem != remote) continue;
        try {
            // stoul throws when the field is no number or too large; that ends the search with
            // nullopt instead of an exception.
            return static_cast<UserId>(std::stoul(uid));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

UserId currentUserId() { return ::getuid(); }

std::string userIdText(const UserId& user) { return std::to_string(user); }

// The table is scanned after any failure of the first way, including an answer that no such socket
// was found.
std::optional<UserId> socketPeerOwner(int fd) {
    if (const auto owner = peerOwnerBySocketDiagnostics(fd)) return owner;
    return peerOwnerByProcTable(fd);
}

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void abortSocket(int fd) {
    // Linger on with a time of zero makes the final close send a reset and drop unsent data,
    // instead of closing in the normal order.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(fd, SHUT_RDWR);
}

void useAddressExclusively(int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Call this before bind: Linux refuses to change the option on a bound socket.
void acceptIpv6Only(int fd) {
    int yes = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
}

// The kernel caps the length at its own limit (net.core.somaxconn).
void lengthenListenQueue(int fd) { ::listen(fd, kListenBacklog); }

bool ipv6LoopbackAvailable() {
    const UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) return false;
    // The port stays 0, so the system picks a free one and a port in use cannot make the address
    // look absent.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void releaseFreeMemory() { ::malloc_trim(0); }

void keepLargeBlocksOutOfHeaps() {
    // The trim bound is twice this, 256 KiB: free memory at the top of the heap beyond that goes
    // back to the system.
    constexpr int kLargeBlock = 128 * 1024;
    // Setting either bound fixes both: neither follows the sizes freed any more.
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    ::mallopt(M_TRIM_THRESHOLD, 2 * kLargeBlock);
}

}  // namespace lumivane
