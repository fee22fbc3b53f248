#include "platform/sockets.h"

#include <winsock2.h>
#include <windows.h>

#include <malloc.h>

namespace lumivane {
namespace {

// The runtime hands sockets around as ints; a SOCKET is a kernel handle, and kernel handles
// fit in 32 bits on every Windows.
SOCKET toSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

}  // namespace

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

void releaseFreeMemory() { _heapmin(); }

// The Windows heap already serves large blocks from mappings of their own and returns them when
// they are freed; it has no bound to set.
void keepLargeBlocksOutOfHeaps() {}

}  // namespace lumivane
