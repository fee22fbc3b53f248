// The two number readings of the command protocol.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumivane {

// As wcstol reads base 10: leading white space, an optional sign, digits up to the first
// non-digit; no digits gives 0; values beyond 32 bits give the 32-bit limits.
int32_t readDecimal(std::u16string_view text);

// The same reading over narrow text (strtol base 10), used for tokens.
int32_t readDecimal(std::string_view text);

}  // namespace lumivane
