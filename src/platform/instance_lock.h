#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/unique_fd.h"

namespace lumivane {

// One running copy per logon session: an exclusive lock on a file named after the program in
// the session's runtime folder. The lock ends with the object (or the process).
class InstanceLock {
public:
    static std::optional<InstanceLock> acquire(const std::string& programName);
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;

    void release();

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace lumivane
