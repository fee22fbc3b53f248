// Sockets of the local service: who is at the other end of a loopback connection, and cutting a
// connection short from another thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumivane {

#ifdef _WIN32
// A user of the system: the string form of its security identifier ("S-1-5-21-...").
using UserId = std::string;
#else
// A user of the system: its numeric id.
using UserId = uint32_t;
#endif

// The user this process runs as.
UserId currentUserId();
// The user as a log line names it (the number, or the SID's string form).
std::string userIdText(const UserId& user);

// The owner of the socket at the other end of the connected TCP socket `fd`, when that socket is
// on this machine (a loopback peer); nullopt when it cannot be found.
// Linux: asks the kernel's socket diagnostics for the peer's socket by both ends' addresses and
// ports, and falls back to /proc/net/tcp and /proc/net/tcp6 where that interface is not available.
// Windows: finds the process of the peer's end in the system's TCP table (GetExtendedTcpTable),
// and the user of that process's token. A transient failure (the table short of memory or grown,
// the peer's row not there yet) is retried a bounded number of times; a lookup that still fails
// gives nullopt, which the caller refuses (platform/windows/peer_lookup.h).
std::optional<UserId> socketPeerOwner(int fd);
#ifndef _WIN32
// The two ways socketPeerOwner asks, each on its own.
std::optional<UserId> peerOwnerBySocketDiagnostics(int fd);
std::optional<UserId> peerOwnerByProcTable(int fd);
#endif

// Ends both directions of the connection: the thread that reads or writes it sees its end at
// once. The descriptor stays open for its owner to close.
void shutdownSocket(int fd);
// The same, and the connection is reset when its owner closes the descriptor: a peer that is
// still sending learns at once that nothing more is read.
void abortSocket(int fd);

// Keeps other programs from binding the listening socket's port while it is held (on this
// platform SO_REUSEADDR alone never lets two sockets listen on one port).
void useAddressExclusively(int fd);
// Makes an IPv6 socket take IPv6 connections only, so that it never claims the IPv4 port of
// the same number.
void acceptIpv6Only(int fd);
// How many connections may wait to be accepted on a listening socket of the service: enough for
// a page that opens many at once (with a short queue, a connection beyond it waits a second for
// its SYN to be sent again).
inline constexpr int kListenBacklog = 128;
// Gives the listening socket `fd` a queue of kListenBacklog waiting connections. Linux: listens
// again, which sets the new length. Windows: a second listen keeps the first length, so the
// Windows build has the HTTP library listen with this length in the first place; nothing is done.
void lengthenListenQueue(int fd);
// Whether this machine has the IPv6 loopback address ::1 (a socket can be bound to it).
bool ipv6LoopbackAvailable();

// Gives memory that the allocator holds free back to the system (after a large request: the
// allocator would otherwise keep it for the thread that handled it).
void releaseFreeMemory();

// Makes the allocator serve every large block (128 KB and more) from its own mapping, returned
// to the system when it is freed, for the whole process. Without it the allocator raises that
// bound after each large block it frees, and a thread's later large blocks stay in its heap.
void keepLargeBlocksOutOfHeaps();

}  // namespace lumivane
