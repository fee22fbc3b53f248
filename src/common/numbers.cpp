#include "common/numbers.h"

#include <limits>

namespace lumivane {
namespace {

bool isBlank(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <typename Char>
int32_t readDecimalImpl(std::basic_string_view<Char> text) {
    size_t i = 0;
    while (i < text.size() && isBlank(static_cast<char32_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) value = limit;  // saturate; more digits cannot bring it back
    }
    if (negative) return static_cast<int32_t>(-value);
    return value >= limit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(value);
}

}  // namespace

int32_t readDecimal(std::u16string_view text) { return readDecimalImpl(text); }
int32_t readDecimal(std::string_view text) { return readDecimalImpl(text); }

}  // namespace lumivane
