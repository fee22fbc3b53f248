#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/peer_lookup.h"
#include "platform/windows/wine.h"
#include "platform/windows/wide.h"

namespace lumivane {
namespace {

using windows::PeerLookupCalls;
using windows::UniqueHandle;

// The runtime hands sockets around as ints; a SOCKET is a kernel handle, and kernel handles
// fit in 32 bits on every Windows.
SOCKET toSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};

// The string form of the user of a process's token; nullopt when the token cannot be read.
std::optional<UserId> tokenUser(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
    const UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<BYTE> user(size);
    if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) return std::nullopt;
    const std::unique_ptr<void, LocalFreer> freeText(text);
    return windows::narrow(text);
}

struct Ends {
    sockaddr_storage local{};
    sockaddr_storage peer{};
};

std::optional<Ends> endsOf(int fd) {
    Ends ends;
    int localSize = sizeof ends.local;
    int peerSize = sizeof ends.peer;
    if (::getsockname(toSocket(fd), reinterpret_cast<sockaddr*>(&ends.local), &localSize) != 0) return std::nullopt;
    if (::getpeername(toSocket(fd), reinterpret_cast<sockaddr*>(&ends.peer), &peerSize) != 0) return std::nullopt;
    const auto family = ends.local.ss_family;
    if ((family != AF_INET && family != AF_INET6) || ends.peer.ss_family != family) return std::nullopt;
    return ends;
}

// The lookup's calls: the system's unless a test put others in place.
std::mutex callsMutex;

PeerLookupCalls& callsInUse() {
    static PeerLookupCalls calls = windows::systemPeerLookupCalls();
    return calls;
}

PeerLookupCalls currentCalls() {
    std::lock_guard lock(callsMutex);
    return callsInUse();
}

// How one attempt of the lookup ended.
enum class Outcome {
    Known,    // the peer's process and its user were found (`owner`), or the peer is known not to be ours
    Retry,    // a transient failure: the table could not be read for now, or has no row for the peer yet
    Unknown,  // the lookup cannot succeed (no peer, a failure that does not pass)
};

struct Attempt {
    Outcome outcome;
    std::optional<UserId> owner;
};

// The system's table of TCP connections of one address family with the process of each end:
// a MIB_TCPTABLE_OWNER_PID or MIB_TCP6TABLE_OWNER_PID. Empty, with the error, when it cannot be read.
struct Table {
    std::vector<unsigned char> bytes;
    DWORD error = NO_ERROR;
};

Table connectionTable(const PeerLookupCalls& calls, ULONG family) {
    Table table;
    DWORD size = 0;
    table.error = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4 && table.error == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        table.bytes.resize(size);
        table.error = calls.readTcpTable(table.bytes.empty() ? nullptr : table.bytes.data(), &size, family);
    }
    // A table too short for its own count is as good as none.
    if (table.error == NO_ERROR && table.bytes.size() < sizeof(DWORD)) table.error = ERROR_INSUFFICIENT_BUFFER;
    if (table.error != NO_ERROR) table.bytes.clear();
    return table;
}

// The process whose connection has `localEnd` as its local end and `remoteEnd` as its remote one,
// from a table that was read. The table holds ports in network byte order in the low 16 bits of a DWORD.
std::optional<DWORD> processInTable(const Table& buffer, const sockaddr_storage& localEnd,
                                    const sockaddr_storage& remoteEnd) {
    if (localEnd.ss_family == AF_INET) {
        const auto& local = reinterpret_cast<const sockaddr_in&>(localEnd);
        const auto& remote = reinterpret_cast<const sockaddr_in&>(remoteEnd);
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.bytes.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (row.dwLocalAddr == local.sin_addr.s_addr && (row.dwLocalPort & 0xFFFF) == local.sin_port &&
                row.dwRemoteAddr == remote.sin_addr.s_addr && (row.dwRemotePort & 0xFFFF) == remote.sin_port)
                return row.dwOwningPid;
        }
        return std::nullopt;
    }
    const auto& local = reinterpret_cast<const sockaddr_in6&>(localEnd);
    const auto& remote = reinterpret_cast<const sockaddr_in6&>(remoteEnd);
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (std::memcmp(row.ucLocalAddr, &local.sin6_addr, 16) == 0 && (row.dwLocalPort & 0xFFFF) == local.sin6_port &&
            std::memcmp(row.ucRemoteAddr, &remote.sin6_addr, 16) == 0 &&
            (row.dwRemotePort & 0xFFFF) == remote.sin6_port)
            return row.dwOwningPid;
    }
    return std::nullopt;
}

// One end as the Linux kernel's TCP tables print it: the address's 32-bit words in memory
// order and the port in host order, upper-case hex.
std::string kernelTableEnd(const sockaddr_storage& end) {
    char text[64];
    if (end.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(end);
        std::snprintf(text, sizeof text, "%08lX:%04X", static_cast<unsigned long>(in.sin_addr.s_addr),
                      ntohs(in.sin_port));
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
        uint32_t words[4];
        std::memcpy(words, &in6.sin6_addr, sizeof words);
        std::snprintf(text, sizeof text, "%08lX%08lX%08lX%08lX:%04X", static_cast<unsigned long>(words[0]),
                      static_cast<unsigned long>(words[1]), static_cast<unsigned long>(words[2]),
                      static_cast<unsigned long>(words[3]), ntohs(in6.sin6_port));
    }
    return text;
}

// The Unix user of the connection from `localEnd` to `remoteEnd` in the kernel's table, which wine
// shows as the file Z:\proc\net\tcp (or tcp6).
std::optional<unsigned long> kernelTableUser(const sockaddr_storage& localEnd, const sockaddr_storage& remoteEnd) {
    const std::string own = kernelTableEnd(localEnd);
    const std::string remote = kernelTableEnd(remoteEnd);
    std::ifstream table(localEnd.ss_family == AF_INET ? "Z:\\proc\\net\\tcp" : "Z:\\proc\\net\\tcp6");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (local != own || rem != remote) continue;
        try {
            return std::stoul(uid);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Wine's TCP table names no process for any connection (every owner is 0), and every program of
// a wine session runs as the one Unix user of its wine server. So under wine the peer's Unix user
// decides: the same as the user of our own end, and the peer is of the user this process runs
// as; another, and it is named "unix:<uid>", which matches no Windows user. Windows itself never
// takes this way. The kernel's table is read as a file, which may not show a fresh connection
// yet: that is a failure that passes.
Attempt peerOwnerUnderWine(const Ends& ends) {
    if (!windows::underWine()) return {Outcome::Unknown, std::nullopt};
    const std::optional<unsigned long> peer = kernelTableUser(ends.peer, ends.local);
    const std::optional<unsigned long> self = kernelTableUser(ends.local, ends.peer);
    if (!peer || !self) return {Outcome::Retry, std::nullopt};
    if (*peer == *self) return {Outcome::Known, tokenUser(GetCurrentProcess())};
    return {Outcome::Known, "unix:" + std::to_string(*peer)};
}

// One attempt: the peer's end is the connection in the table whose local end is our remote one
// and the other way round; only a peer on this machine has such a row.
Attempt lookUpOnce(const PeerLookupCalls& calls, const Ends& ends) {
    const Table table = connectionTable(calls, ends.local.ss_family == AF_INET ? AF_INET : AF_INET6);
    if (table.error != NO_ERROR) {
        return {windows::transientTableError(table.error) ? Outcome::Retry : Outcome::Unknown, std::nullopt};
    }
    const std::optional<DWORD> pid = processInTable(table, ends.peer, ends.local);
    // A connection that was just accepted may be in the table only a moment later.
    if (!pid) return {Outcome::Retry, std::nullopt};
    if (*pid == 0) return peerOwnerUnderWine(ends);
    if (*pid == GetCurrentProcessId()) return {Outcome::Known, currentUserId()};
    // A process whose token we may not read is another user's (or the system's): known not to be
    // ours, so it stays nullopt and is refused like any owner that is not us.
    return {Outcome::Known, calls.processUser(*pid)};
}

}  // namespace

namespace windows {

bool transientTableError(DWORD error) {
    return error == ERROR_INSUFFICIENT_BUFFER || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY;
}

PeerLookupCalls systemPeerLookupCalls() {
    PeerLookupCalls calls;
    calls.readTcpTable = [](void* table, DWORD* size, ULONG family) {
        return GetExtendedTcpTable(table, size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    };
    // Reading another process's token needs PROCESS_QUERY_LIMITED_INFORMATION, which a user has
    // on the processes of their own logon session.
    calls.processUser = [](DWORD pid) -> std::optional<UserId> {
        const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process.valid()) return std::nullopt;
        return tokenUser(process.get());
    };
    calls.pause = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); };
    return calls;
}

PeerLookupCalls replacePeerLookupCalls(PeerLookupCalls calls) {
    std::lock_guard lock(callsMutex);
    return std::exchange(callsInUse(), std::move(calls));
}

}  // namespace windows

UserId currentUserId() { return tokenUser(GetCurrentProcess()).value_or(UserId()); }

std::string userIdText(const UserId& user) { return user; }

// Up to kPeerLookupAttempts attempts, with a doubling wait after each transient failure. A
// lookup whose failures never pass gives no owner, which the caller refuses like another user's:
// a failure another user's program could bring about (by crowding the table or the memory) must
// never let that program in.
std::optional<UserId> socketPeerOwner(int fd) {
    const std::optional<Ends> ends = endsOf(fd);
    if (!ends) return std::nullopt;
    const PeerLookupCalls calls = currentCalls();
    std::chrono::milliseconds wait = windows::kPeerLookupFirstPause;
    for (int attempt = 1;; ++attempt) {
        const Attempt result = lookUpOnce(calls, *ends);
        if (result.outcome != Outcome::Retry || attempt == windows::kPeerLookupAttempts) return result.owner;
        calls.pause(wait);
        wait *= 2;
    }
}

void shutdownSocket(int fd) { ::shutdown(toSocket(fd), SD_BOTH); }

// With a zero linger time, closing the socket resets the connection.
void abortSocket(int fd) {
    const linger reset{1, 0};
    ::setsockopt(toSocket(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    ::shutdown(toSocket(fd), SD_BOTH);
}

// On Windows another socket with SO_REUSEADDR may bind a port that is listened on, unless the
// listening socket asked for exclusive use before it was bound.
void useAddressExclusively(int fd) {
    const BOOL yes = TRUE;
    ::setsockopt(toSocket(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void acceptIpv6Only(int fd) {
    const DWORD yes = 1;
    ::setsockopt(toSocket(fd), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void lengthenListenQueue(int) {}

bool ipv6LoopbackAvailable() {
    struct Probe {
        SOCKET socket = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        ~Probe() {
            if (socket != INVALID_SOCKET) ::closesocket(socket);
        }
    } probe;
    if (probe.socket == INVALID_SOCKET) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return ::bind(probe.socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void releaseFreeMemory() { _heapmin(); }

// The Windows heap already serves large blocks from mappings of their own and returns them when
// they are freed; it has no bound to set.
void keepLargeBlocksOutOfHeaps() {}

}  // namespace lumivane
