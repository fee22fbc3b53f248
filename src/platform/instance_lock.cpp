#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <utility>

#include "platform/paths.h"

namespace lumivane {

std::optional<InstanceLock> InstanceLock::acquire(const std::string& programName) {
    // The runtime folder is the user's, shared by all their logon sessions: the logon session's
    // id in the name gives each session its own copy. Outside a desktop session the folder falls
    // back to the shared temporary folder, where the user id keeps users apart.
    std::string name = programName + "." + std::to_string(::getuid());
    if (const char* session = std::getenv("XDG_SESSION_ID"); session && *session) {
        name += ".";
        for (const char* c = session; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    const std::string path = joinPath(runtimeFolder(), name + ".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return InstanceLock(fd);
}

InstanceLock::~InstanceLock() { release(); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

void InstanceLock::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace lumivane
