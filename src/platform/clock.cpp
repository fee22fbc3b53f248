/*
 * Reads a monotonic clock for intervals and the wall clock for local date and time.
 */
#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

namespace lumivane {

uint32_t tickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
    return static_cast<uint32_t>(ms);
}

LocalTime localTime() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm parts{};
    const time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &parts);
    // tm counts years from 1900 and months from 0.
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
            parts.tm_min,         parts.tm_sec,     static_cast<int>(tv.tv_usec / 1000)};
}

}  // namespace lumivane
