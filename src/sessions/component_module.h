// The module object that every session owns, and what its method table answers with.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "sessions/answers.h"

namespace lumivane {

struct ComponentModule {
    ComponentModule(std::u16string_view progId, int32_t moduleId, int32_t loaded);
    virtual ~ComponentModule() = default;
    ComponentModule(const ComponentModule&) = delete;
    ComponentModule& operator=(const ComponentModule&) = delete;

    // Gives a loaded module its idle time-out; returns `loaded`.
    int32_t ready(int32_t timeout);

    std::u16string progId;
    int32_t moduleId = -1;
    int32_t timeoutMinutes = -1;
    // Written by the session's commands, read by the idle-expiry pass on another thread.
    std::atomic<uint32_t> lastUseTick;
    int32_t loaded = 0;
};

// A method table's answer, and whether it counts as a use of the module (code 0 from a method
// that went to the module, unless the module's table says otherwise).
struct MethodAnswer {
    std::string text;
    bool refreshLastUse = false;
};

inline MethodAnswer textAnswer(int32_t code, std::u16string_view text) {
    return {FormatTextResult(code, text), code == 0};
}
inline MethodAnswer numberAnswer(int32_t code, int32_t number) {
    return {FormatNumberResult(code, number), code == 0};
}

}  // namespace lumivane
