/*
 * Reads 32-bit integers from narrow and UTF-16 text through one template, so both widths follow
 * the same rules. The form decides whether blanks and a sign are accepted and which base applies;
 * digits are then gathered up to the first character that is not one in that base.
 */
#include "common/numbers.h"

#include <algorithm>
#include <limits>

namespace lumivane {
namespace {

bool isBlank(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of `c` as a digit of `base`, or -1.
int digitIn(char32_t c, int base) {
    // Starting at `base` makes a character that is neither digit nor letter fail the test below,
    // as "8" does in base 8.
    int value = base;
    if (c >= '0' && c <= '9') value = static_cast<int>(c - '0');
    else if (c >= 'a' && c <= 'z') value = static_cast<int>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z') value = static_cast<int>(c - 'A') + 10;
    return value < base ? value : -1;
}

template <typename Char>
int32_t readImpl(std::basic_string_view<Char> text, IntegerForm form) {
    const auto at = [&text](size_t i) { return static_cast<char32_t>(text[i]); };
    size_t i = 0;
    bool negative = false;
    if (form != IntegerForm::digits) {
        while (i < text.size() && isBlank(at(i))) ++i;
        if (i < text.size() && (at(i) == '+' || at(i) == '-')) negative = at(i++) == '-';
    }
    int base = 10;
    if (form == IntegerForm::prefixed && i < text.size() && at(i) == '0') {
        base = 8;
        // With "0x1F" the base is 16 and the result 31; "0xg" stays octal, reads the "0" and stops
        // at the "x".
        const bool hexPrefix = i + 2 < text.size() && (at(i + 1) == 'x' || at(i + 1) == 'X');
        if (hexPrefix && digitIn(at(i + 2), 16) >= 0) {
            base = 16;
            i += 2;
        }
    }
    // The limit is 2147483648, one above the largest int32_t, so that its negative is exactly the
    // smallest; a positive value that reaches it gives 2147483647.
    constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t value = 0;
    for (int d; i < text.size() && (d = digitIn(at(i), base)) >= 0; ++i) {
        value = std::min(value * base + d, limit);  // saturate; more digits cannot bring it back
    }
    if (negative) return static_cast<int32_t>(-value);
    return value >= limit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(value);
}

}  // namespace

int32_t readSaturatedInt32(std::string_view text, IntegerForm form) { return readImpl(text, form); }
int32_t readSaturatedInt32(std::u16string_view text, IntegerForm form) { return readImpl(text, form); }

int32_t readDecimal(std::u16string_view text) { return readImpl(text, IntegerForm::decimal); }
int32_t readDecimal(std::string_view text) { return readImpl(text, IntegerForm::decimal); }

}  // namespace lumivane
