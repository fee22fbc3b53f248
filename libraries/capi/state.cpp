/*
 * Builds the shared state and its mutex on first use.
 */
#include "state.h"

namespace lumivane::capi {

State& state()
{
    static State s;
    return s;
}

std::mutex& stateLock()
{
    static std::mutex m;
    return m;
}

}  // namespace lumivane::capi
