#include "platform/instance_lock.h"

#include <windows.h>

#include <utility>

#include "platform/windows/wide.h"

namespace lumivane {

struct InstanceLock::Held {
    HANDLE mutex = nullptr;
    ~Held() {
        if (mutex) CloseHandle(mutex);
    }
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;

// A mutex named after the program in the session's namespace: the first copy creates it, a
// second one finds it there. The mutex exists while a handle to it is open.
std::optional<InstanceLock> InstanceLock::acquire(const std::string& programName, std::string* refusal) {
    const std::wstring name = L"Local\\" + windows::widen(programName);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        if (refusal) *refusal = "cannot make the mutex Local\\" + programName + ": " + windows::errorText(GetLastError());
        return std::nullopt;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        if (refusal) *refusal = "another copy of " + programName + " already runs in this session";
        return std::nullopt;
    }
    auto held = std::make_unique<Held>();
    held->mutex = mutex;
    return InstanceLock(std::move(held));
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() { held_.reset(); }

}  // namespace lumivane
