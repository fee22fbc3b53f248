/*
 * Converts text between UTF-8, UTF-16 and raw bytes, and checks or prepares short texts for logs,
 * file names and parsing. One strict decoder stands behind both the validity check and the
 * conversion to UTF-16, so they accept the same input. The two UTF conversions throw BadConversion
 * on ill-formed text, while the byte-wise ones take any bytes. The functions share no changing
 * state, and the trimming ones return views into the caller's text, which must outlive them.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>

namespace lumivane {
namespace {

// Decodes one code point at `pos`; returns false for any ill-formed sequence.
bool decodeUtf8(std::string_view s, size_t& pos, char32_t& out) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = byte(pos);
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    }
    size_t extra;
    char32_t min;
    // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so neither
    // range is taken as a lead byte; a stray continuation byte (80 to BF) ends in the last branch
    // too.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        min = 0x80;
        out = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        min = 0x800;
        out = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        min = 0x10000;
        out = lead & 0x07;
    } else {
        return false;
    }
    // The last byte needed sits at pos + extra, so a sequence cut off by the end of the text fails
    // before it is read.
    if (pos + extra >= s.size()) return false;
    for (size_t i = 1; i <= extra; ++i) {
        const uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return false;
        out = (out << 6) | (b & 0x3F);
    }
    // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives 0xD800, a
    // surrogate, which UTF-8 may not carry.
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
    // Only success moves `pos`: C3 A9 gives (3 << 6) | 0x29 = 0xE9 and moves it by two.
    pos += extra + 1;
    return true;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// How many of the bytes at `in` are ASCII, looked at eight at a time.
size_t asciiPrefix(const char* in, size_t size) {
    size_t i = 0;
    for (uint64_t word; i + 8 <= size; i += 8) {
        std::memcpy(&word, in + i, 8);
        // A set top bit means a byte outside ASCII somewhere in the word; the loop below then
        // finds its exact place, and also covers a tail shorter than eight bytes.
        if ((word & kHighBits) != 0) break;
    }
    while (i < size && static_cast<uint8_t>(in[i]) < 0x80) ++i;
    return i;
}

// How many UTF-8 bytes the UTF-16 text takes; an unpaired surrogate throws BadConversion.
size_t utf8Length(std::u16string_view utf16) {
    size_t bytes = 0;
    for (size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) throw BadConversion();
            // The pair counts four bytes together, so its low half is skipped.
            bytes += 4;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            throw BadConversion();
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

}  // namespace

// The result is reserved once (a UTF-8 byte never gives more than one unit); runs of ASCII are
// widened eight bytes at a time without decoding.
std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    const char* const in = utf8.data();
    size_t pos = 0;
    while (pos < utf8.size()) {
        if (static_cast<uint8_t>(in[pos]) < 0x80) {
            // The byte at `pos` is ASCII, so the run is at least one long and the loop advances.
            const size_t ascii = asciiPrefix(in + pos, utf8.size() - pos);
            const size_t at = out.size();
            out.resize(at + ascii);
            char16_t* const o = out.data() + at;
            for (size_t i = 0; i < ascii; ++i) o[i] = static_cast<char16_t>(in[pos + i]);
            pos += ascii;
            continue;
        }
        char32_t cp;
        if (!decodeUtf8(utf8, pos, cp)) throw BadConversion();
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and gives the pair D83D
            // DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// The result is sized once, from a count of its bytes (which also finds an unpaired surrogate).
std::string utf16ToUtf8(std::u16string_view utf16) {
    // The loop below writes through a bare pointer with no bounds check, so its branches must give
    // the same lengths as utf8Length. Since that call throws on unpaired surrogates, a high one
    // met below has its low half at i + 1.
    std::string out(utf8Length(utf16), '\0');
    char* o = out.data();
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t unit = utf16[i];
        if (unit < 0x80) {
            *o++ = static_cast<char>(unit);
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        if (unit < 0x800) {
            *o++ = static_cast<char>(0xC0 | (unit >> 6));
            *o++ = static_cast<char>(0x80 | (unit & 0x3F));
        } else if (unit < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (unit >> 12));
            *o++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (unit >> 18));
            *o++ = static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    size_t pos = 0;
    char32_t cp;
    while (pos < bytes.size()) {
        if (!decodeUtf8(bytes, pos, cp)) return false;
    }
    return true;
}

std::string byteWiseText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // Bytes 80 to FF become U+FF80 to U+FFFF, so any input gives well-formed UTF-8: E9
            // becomes U+FFE9, written EF BF A9.
            appendUtf8(out, 0xFF00 + b);
        }
    }
    return out;
}

std::string escapedForLog(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    const auto escape = [&out](uint8_t b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    };
    // Past the end this gives 0, which matches none of the bytes looked for, so the look-ahead
    // needs no length test of its own.
    const auto at = [&bytes](size_t i) { return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : uint8_t{0}; };
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = at(i);
        // The sequences of U+0080..U+009F, U+2028 and U+2029, only where they are whole.
        size_t sequence = 0;
        if (b == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) {
            sequence = 2;
        } else if (b == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
            sequence = 3;
        }
        if (sequence > 0) {
            for (size_t k = 0; k < sequence; ++k) escape(at(i + k));
            i += sequence - 1;
        } else if (b < 0x20 || b == 0x7F || (b == '\\' && at(i + 1) == 'x')) {
            // Escaping a backslash before "x" keeps literal text apart from an escape: the four
            // characters \x41 come out as \x5Cx41, while a line feed becomes \x0A.
            escape(b);
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

bool isFileNamePart(std::string_view value) {
    // The limit counts bytes, so characters outside ASCII use it up faster.
    if (value.empty() || value.size() > kFileNamePartLimit || !isValidUtf8(value)) return false;
    // The dots are refused anywhere in the value, so "a..b" fails too.
    if (value.find("..") != std::string_view::npos) return false;
    for (const char c : value) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x20 || b == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

std::u16string widenBytes(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    // Going through uint8_t avoids sign extension: E9 becomes U+00E9, not U+FFE9, where char is
    // signed.
    for (const char c : bytes) out += static_cast<char16_t>(static_cast<uint8_t>(c));
    return out;
}

std::string toUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte UTF-8 characters lie outside a to z and stay as they are.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::u16string utf8ToUtf16OrEmpty(std::string_view bytes) {
    // Checking first keeps the conversion from throwing BadConversion; ill-formed and empty input
    // then look alike to the caller.
    return isValidUtf8(bytes) ? utf8ToUtf16(bytes) : std::u16string();
}

std::string_view trimmed(std::string_view text, std::string_view set) {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    // A character outside `set` was found above, so the search from the end finds one as well and
    // cannot give npos.
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::string_view trimmedEnd(std::string_view text, std::string_view set) {
    const auto last = text.find_last_not_of(set);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::filesystem::path pathFromUtf8(std::string_view text) {
    // char8_t tells the path that its input is UTF-8, whatever the platform's narrow encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace lumivane
