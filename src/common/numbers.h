// Reading of 32-bit integers from text in the forms the agent meets, each saturated to the
// 32-bit limits as the Windows C library reads it (long is 32 bits wide there).
#pragma once

#include <cstdint>
#include <string_view>

namespace lumivane {

enum class IntegerForm {
    // wcstol/strtol base 10: leading white space, an optional sign, decimal digits.
    decimal,
    // strtol base 0: as decimal, and "0x"/"0X" then hexadecimal digits, or a leading "0" then
    // octal digits ("0x" is a prefix only when a hexadecimal digit follows it).
    prefixed,
    // GetPrivateProfileInt as the profile reader keeps it: decimal digits from the first
    // character, no white space and no sign (a "-" reads as 0).
    digits,
};

// Reads the longest prefix of `text` in `form`; no digits gives 0, values beyond the 32-bit
// range give its limits.
int32_t readSaturatedInt32(std::string_view text, IntegerForm form);
int32_t readSaturatedInt32(std::u16string_view text, IntegerForm form);

// The two number readings of the command protocol: IntegerForm::decimal over the page's text,
// and over narrow text (tokens).
int32_t readDecimal(std::u16string_view text);
int32_t readDecimal(std::string_view text);

}  // namespace lumivane
