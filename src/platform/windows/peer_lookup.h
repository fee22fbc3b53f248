// The steps of the owner lookup of a loopback connection's peer (socketPeerOwner of
// platform/sockets.h), each replaceable for the whole process, so that tests can make the system's
// calls fail the way a loaded machine does and see what the lookup decides.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/sockets.h"

namespace lumivane::windows {

struct PeerLookupCalls {
    // GetExtendedTcpTable(table, size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0): fills `table`
    // (room for *size bytes) or sets *size to what it needs; returns the system's error code.
    std::function<DWORD(void* table, DWORD* size, ULONG family)> readTcpTable;
    // The user of the process `pid` (its token's user); nullopt when it cannot be read.
    std::function<std::optional<UserId>(DWORD pid)> processUser;
    // The wait between two attempts.
    std::function<void(std::chrono::milliseconds)> pause;
};

// The system's calls.
PeerLookupCalls systemPeerLookupCalls();
// Puts `calls` in place of the ones in use (for tests; not while a lookup runs) and returns those.
PeerLookupCalls replacePeerLookupCalls(PeerLookupCalls calls);

// Attempts of one lookup at most; the waits between them double from the first.
inline constexpr int kPeerLookupAttempts = 8;
inline constexpr std::chrono::milliseconds kPeerLookupFirstPause{2};

// Whether a failure of GetExtendedTcpTable is one that passes: the table grew beyond the room
// given (ERROR_INSUFFICIENT_BUFFER) or the system was short of memory for it
// (ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, which wine answers under load).
bool transientTableError(DWORD error);

}  // namespace lumivane::windows
