#include "platform/instance_lock.h"

#include <windows.h>

#include <utility>

#include "platform/windows/wide.h"

namespace lumivane {
namespace {

// Kernel handles are 32-bit values on every Windows (so that 32- and 64-bit processes can share
// them), which lets the mutex handle live in the lock's integer.
int toInt(HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }
HANDLE toHandle(int value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

}  // namespace

// A mutex named after the program in the session's namespace: the first copy creates it, a
// second one finds it there. The mutex exists while a handle to it is open.
std::optional<InstanceLock> InstanceLock::acquire(const std::string& programName) {
    const std::wstring name = L"Local\\" + windows::widen(programName);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) return std::nullopt;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return std::nullopt;
    }
    return InstanceLock(toInt(mutex));
}

InstanceLock::~InstanceLock() { release(); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

void InstanceLock::release() {
    if (fd_ != -1) CloseHandle(toHandle(fd_));
    fd_ = -1;
}

}  // namespace lumivane
