#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

std::optional<InstanceLock> InstanceLock::acquire(const std::string& programName, std::string* refusal) {
    const auto refuse = [refusal](std::string why) -> std::optional<InstanceLock> {
        if (refusal) *refusal = std::move(why);
        return std::nullopt;
    };
    // The lock's folder is the user's alone (see privateRuntimeFolder): in a folder that others
    // can write to, another user could make and hold the lock file first and keep the agent from
    // ever starting. The folder is shared by all the user's logon sessions: the logon session's
    // id in the name gives each session its own copy.
    std::string folderProblem;
    const std::string folder = privateRuntimeFolder(folderProblem);
    if (folder.empty()) return refuse("no folder of this user's own for the lock file: " + folderProblem);
    std::string name = programName + "." + std::to_string(::getuid());
    if (const char* session = std::getenv("XDG_SESSION_ID"); session && *session) {
        name += ".";
        for (const char* c = session; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    const std::string path = joinPath(folder, name + ".lock");
    // Never through a link, and never a file that is not ours or not a plain file (a FIFO or a
    // device would not even lock).
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) return refuse("cannot open the lock file " + path + ": " + std::strerror(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        return refuse("the lock file " + path + " is not a file of this user; remove it");
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return refuse("another copy of " + programName + " already runs in this session (its lock is " + path + ")");
    }
    auto held = std::make_unique<Held>();
    held->fd = std::move(fd);
    return InstanceLock(std::move(held));
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() { held_.reset(); }

}  // namespace lumivane
