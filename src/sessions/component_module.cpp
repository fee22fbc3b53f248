/*
 * Creates a module with its creation as the first use; only a `loaded` of exactly 1 accepts a
 * time-out.
 */
#include "sessions/component_module.h"

#include "platform/clock.h"

namespace lumivane {

ComponentModule::ComponentModule(std::u16string_view id, int32_t module, int32_t isLoaded)
    : progId(id), moduleId(module), lastUseTick(tickCount()), loaded(isLoaded) {}

int32_t ComponentModule::ready(int32_t timeout) {
    if (loaded == 1) timeoutMinutes = timeout;
    return loaded;
}

}  // namespace lumivane
