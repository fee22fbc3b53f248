// The one option of the Windows program's command line.
#pragma once

#include <string_view>

namespace lumivane::win32 {

// NOTRAY in any letter case anywhere in `arguments` (the command line after the program's name),
// also inside a longer word.
bool noTrayOption(std::wstring_view arguments);

}  // namespace lumivane::win32
