/*
 * Reads system uptime and local time from Windows.
 */
#include "platform/clock.h"

#include <windows.h>

namespace lumivane {

// Milliseconds since boot, wrapping to zero about every 49.7 days.
uint32_t tickCount() { return GetTickCount(); }

LocalTime localTime() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace lumivane
