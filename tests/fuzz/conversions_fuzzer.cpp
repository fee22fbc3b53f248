// The text and byte converters that every request value passes through: strict UTF-8 and
// UTF-16, the byte-wise log rendering, hexadecimal, Base64 and the decimal readers. Each is
// checked against a property that must hold for any input, not only for its absence of crashes.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/hex.h"
#include "common/numbers.h"
#include "common/text.h"
#include "fuzz_support.h"

namespace {

using namespace lumivane;

void checkUtf8(std::string_view bytes) {
    const bool valid = isValidUtf8(bytes);
    try {
        const std::u16string wide = utf8ToUtf16(bytes);
        FUZZ_CHECK(valid);
        FUZZ_CHECK(utf16ToUtf8(wide) == bytes);  // strict decoding loses nothing
    } catch (const BadConversion&) {
        FUZZ_CHECK(!valid);
    }
}

void checkUtf16(std::string_view bytes) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    }
    try {
        const std::string narrow = utf16ToUtf8(units);
        FUZZ_CHECK(isValidUtf8(narrow));
        FUZZ_CHECK(utf8ToUtf16(narrow) == units);
    } catch (const BadConversion&) {
        // Only an unpaired surrogate has no UTF-8 form.
        bool unpaired = false;
        for (size_t i = 0; i < units.size() && !unpaired; ++i) {
            const char16_t u = units[i];
            if (u >= 0xD800 && u <= 0xDBFF) {
                unpaired = i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF;
                ++i;
            } else {
                unpaired = u >= 0xDC00 && u <= 0xDFFF;
            }
        }
        FUZZ_CHECK(unpaired);
    }
}

void checkByteWise(std::string_view bytes) {
    const std::string shown = byteWiseText(bytes);
    FUZZ_CHECK(isValidUtf8(shown));
    const std::u16string units = utf8ToUtf16(shown);
    FUZZ_CHECK(units.size() == bytes.size());  // one unit per byte, by sign extension
    for (size_t i = 0; i < bytes.size(); ++i) {
        FUZZ_CHECK(units[i] == static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(bytes[i]))));
    }
    FUZZ_CHECK(widenBytes(bytes).size() == bytes.size());
}

void checkHex(std::string_view bytes) {
    const auto decoded = hexDecode(hexEncodeUpper(bytes));
    FUZZ_CHECK(decoded && std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) == bytes);

    // As a text: two digits per byte, a last single digit a byte of its own.
    if (const auto parsed = hexDecode(bytes)) {
        FUZZ_CHECK(parsed->size() == (bytes.size() + 1) / 2);
        if (bytes.size() % 2 == 0) FUZZ_CHECK(hexEncodeUpper(*parsed) == toUpperAscii(bytes));
    } else {
        FUZZ_CHECK(bytes.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos);
    }
}

void checkBase64(std::string_view bytes) {
    const std::string encoded = base64Encode(bytes);
    FUZZ_CHECK(encoded.size() == 4 * ((bytes.size() + 2) / 3));
    const auto decoded = base64Decode(encoded);
    FUZZ_CHECK(decoded && std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) == bytes);

    // As a text: whatever decodes must encode back to a text of the same length.
    if (const auto parsed = base64Decode(bytes)) {
        FUZZ_CHECK(base64Encode(*parsed).size() == bytes.size());
    }
}

// The narrow reader is strtol with base 10, clamped to 32 bits; the wide one reads the same.
void checkDecimal(std::string_view bytes) {
    const std::string text(bytes.substr(0, bytes.find('\0')));
    errno = 0;
    long long expected = std::strtoll(text.c_str(), nullptr, 10);
    if (expected > INT32_MAX) expected = INT32_MAX;
    if (expected < INT32_MIN) expected = INT32_MIN;
    FUZZ_CHECK(readDecimal(std::string_view(text)) == expected);
    std::u16string wide(text.begin(), text.end());
    for (auto& c : wide) c = static_cast<char16_t>(static_cast<uint8_t>(c));
    FUZZ_CHECK(readDecimal(std::u16string_view(wide)) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkUtf8(bytes);
    checkUtf16(bytes);
    checkByteWise(bytes);
    checkHex(bytes);
    checkBase64(bytes);
    checkDecimal(bytes);
    return 0;
}
