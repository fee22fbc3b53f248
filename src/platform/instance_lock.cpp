#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <utility>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace lumivane {

struct InstanceLock::Held {
    UniqueFd fd;
    ~Held() {
        if (fd.valid()) ::flock(fd.get(), LOCK_UN);
    }
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;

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
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    auto held = std::make_unique<Held>();
    held->fd = std::move(fd);
    return InstanceLock(std::move(held));
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() { held_.reset(); }

}  // namespace lumivane
