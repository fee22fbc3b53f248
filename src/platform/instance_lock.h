#pragma once

#include <memory>
#include <optional>
#include <string>

namespace lumivane {

// One running copy per logon session: an exclusive lock on a file named after the program in
// the session's runtime folder. The lock ends with the object (or the process).
class InstanceLock {
public:
    static std::optional<InstanceLock> acquire(const std::string& programName);
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;

    void release();

private:
    // What the platform holds while the lock lasts: a locked file, or a named mutex.
    struct Held;
    explicit InstanceLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

}  // namespace lumivane
