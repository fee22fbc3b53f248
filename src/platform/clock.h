#pragma once

#include <cstdint>

namespace lumivane {

// Milliseconds of a monotonic clock, kept as a wrapping 32-bit value like a tick counter.
uint32_t tickCount();

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

LocalTime localTime();

}  // namespace lumivane
