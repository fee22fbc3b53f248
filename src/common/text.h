// Text conversions between the agent's three forms: UTF-8 bytes (what the wire and, on this
// platform, the narrow "ANSI" text use), UTF-16 (what the component libraries take) and
// byte-wise renderings for the traffic log.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumivane {

// Thrown by the strict conversions; its text is what the HTTP layer reports for a bad value.
class BadConversion : public std::runtime_error {
public:
    BadConversion() : std::runtime_error("bad conversion") {}
};

// Strict UTF-8 to UTF-16: overlong forms, surrogates, values above U+10FFFF and truncated
// sequences throw BadConversion. Code points above U+FFFF become surrogate pairs.
std::u16string utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate throws BadConversion.
std::string utf16ToUtf8(std::u16string_view utf16);

bool isValidUtf8(std::string_view bytes);

// The UTF-16 form of `bytes` when they are valid UTF-8 text, else an empty text.
std::u16string utf8ToUtf16OrEmpty(std::string_view bytes);

// Each byte as one UTF-16 unit by sign extension (0x80..0xFF become U+FF80..U+FFFF), returned
// encoded as UTF-8 so that it can be appended to a log line.
std::string byteWiseText(std::string_view bytes);

// Outside text (a request's values, an answer, a header, a setting, a component's message) as a
// log record shows it, so that no value can start a line of its own, move a terminal's cursor or
// hide what follows it. Every byte below 0x20 and 0x7F is written as "\xHH" with two upper-case
// hex digits ("\x0A", "\x1B", "\x00"); so are the bytes of the characters that also break or
// steer lines in a viewer: C1 controls U+0080..U+009F ("\xC2\x85") and the line and paragraph
// separators U+2028/U+2029 ("\xE2\x80\xA8"). A backslash followed by "x" is written "\x5C", so
// that "\x" in a log always begins an escape; every other backslash (a Windows path) stays as it
// is. All other bytes, valid UTF-8 or not, are kept unchanged. The result never holds more than
// four times the bytes of `bytes`.
std::string escapedForLog(std::string_view bytes);

// Whether a setting can be one part of a file name in the agent's folders: 1 to 64 bytes of valid
// UTF-8 with no "/", backslash, ":" (a drive or a stream on Windows), no ".." and no byte below 0x20 or
// 0x7F (so no NUL, which would end the name early). Ordinary names ("Basic", a Chinese name)
// pass.
bool isFileNamePart(std::string_view value);
constexpr size_t kFileNamePartLimit = 64;

// Each byte as one UTF-16 unit (zero-extended); used where a narrow setting is handed on as text.
std::u16string widenBytes(std::string_view bytes);

// `text` without the bytes of `set` at its start and end.
std::string_view trimmed(std::string_view text, std::string_view set);
// `text` without the bytes of `set` at its end.
std::string_view trimmedEnd(std::string_view text, std::string_view set);

// ASCII letters only; other bytes are kept.
std::string toUpperAscii(std::string_view text);

// A path from the agent's UTF-8 text and back. A std::filesystem::path made from a narrow string
// takes it in the system's narrow encoding, which on Windows is the ANSI code page rather than
// UTF-8; these keep every name as it is on every system.
std::filesystem::path pathFromUtf8(std::string_view text);
std::string utf8FromPath(const std::filesystem::path& path);

}  // namespace lumivane
