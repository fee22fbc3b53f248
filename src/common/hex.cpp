/*
 * Converts bytes to upper-case hexadecimal text and back; the decoder takes each character through
 * hexDigitValue, whose -1 makes the whole result nullopt.
 */
#include "common/hex.h"

namespace lumivane {
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string hexEncodeUpper(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        // The high half goes first: 0x3F gives 3, then 15, hence "3F".
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string hexEncodeUpper(std::string_view bytes) {
    return hexEncodeUpper(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Empty text gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text) {
    std::vector<uint8_t> out;
    // The extra byte leaves room for the one that an odd last digit forms.
    out.reserve(text.size() / 2 + 1);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        if (high < 0) return std::nullopt;
        if (i + 1 == text.size()) {
            out.push_back(static_cast<uint8_t>(high));
            break;
        }
        const int low = hexDigitValue(text[i + 1]);
        if (low < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace lumivane
