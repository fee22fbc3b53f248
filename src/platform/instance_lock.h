#pragma once

#include <memory>
#include <optional>
#include <string>

namespace lumivane {

// One running copy per logon session: an exclusive lock on a file named after the program in
// a folder that only the user can write to (Linux), or a named mutex of the session (Windows).
// The lock ends with the object (or the process).
class InstanceLock {
public:
    // Nullopt when another copy holds the lock, or when no lock can be had that only this user
    // controls; `refusal`, when given, then gets a line that says which (naming the lock file).
    static std::optional<InstanceLock> acquire(const std::string& programName, std::string* refusal = nullptr);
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
