// Whether the program runs under wine (whose ntdll exports its version), for the few places that
// must take wine's own way, and for tests that tell what wine lacks from a fault.
#pragma once

#include <windows.h>

namespace lumivane::windows {

inline bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace lumivane::windows
