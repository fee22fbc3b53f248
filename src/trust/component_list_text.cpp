#include "trust/component_list_text.h"

#include <algorithm>
#include <limits>

#include "common/hex.h"
#include "common/numbers.h"
#include "common/text.h"

namespace lumivane {
namespace {

constexpr size_t kDigestDigits = 64;
constexpr size_t kShortestValue = 40;  // values this short are skipped, not read

std::string_view trimBlanks(std::string_view text) { return trimmed(text, " \t"); }

// Strict: exactly 64 hexadecimal digits give 32 bytes; anything else gives none.
std::vector<uint8_t> readDigest(std::string_view digits) {
    if (digits.size() != kDigestDigits) return {};
    auto bytes = hexDecode(digits);
    return bytes ? *bytes : std::vector<uint8_t>{};
}

std::u16string nameText(std::string_view name, bool& valid) {
    valid = isValidUtf8(name);
    return valid ? utf8ToUtf16(name) : std::u16string{};
}

void parseLine(std::string_view line, std::vector<ComponentFileEntry>& entries) {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const auto name = trimBlanks(line.substr(0, equals));
    const auto value = trimBlanks(line.substr(equals + 1));
    if (value.size() <= kShortestValue) return;
    const auto dot = value.find('.');
    if (dot == std::string_view::npos) return;
    ComponentFileEntry entry;
    bool nameValid = false;
    entry.name = nameText(name, nameValid);
    // A name that is not text of this platform cannot name a file we could check: keep the
    // entry so that the list fails at it, but give it no digest.
    if (nameValid) entry.digest = readDigest(value.substr(0, dot));
    entry.size = readListSize(value.substr(dot + 1));
    entries.push_back(std::move(entry));
}

}  // namespace

int32_t readListSize(std::string_view text) { return readSaturatedInt32(text, IntegerForm::prefixed); }

std::vector<ComponentFileEntry> parseComponentList(std::string_view plaintext) {
    plaintext = plaintext.substr(0, plaintext.find('\0'));
    std::vector<ComponentFileEntry> entries;
    while (!plaintext.empty()) {
        const auto end = plaintext.find("\r\n");
        parseLine(plaintext.substr(0, end), entries);
        if (end == std::string_view::npos) break;
        plaintext.remove_prefix(end + 2);
    }
    return entries;
}

std::string listDigestKey(std::string_view certificateBytes) {
    const auto digest = sha256(certificateBytes);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string componentListLine(std::string_view name, const Sha256Digest& digest, uint64_t size) {
    std::string line(name);
    line += '=';
    line += hexEncodeUpper(std::span<const uint8_t>(digest));
    line += '.';
    line += std::to_string(size);
    return line;
}

}  // namespace lumivane
