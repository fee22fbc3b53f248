// The plaintext of the signed component list: one "name = digest.size" line per file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.h"

namespace lumivane {

struct ComponentFileEntry {
    std::u16string name;          // relative to the list's folder, as the list gives it
    std::vector<uint8_t> digest;  // 32 bytes, or empty: an entry that never verifies
    int32_t size = 0;
};

// Reads the lines of the recovered list text, which ends at its first NUL. Lines are split on
// CR LF; a line without "=", with a value of 40 characters or fewer, or without "." is skipped.
std::vector<ComponentFileEntry> parseComponentList(std::string_view plaintext);

// strtol with base 0 (decimal, "0x" hexadecimal, leading-"0" octal), saturated to 32 bits as
// on the platform where the list format was born (there long is 32 bits wide).
int32_t readListSize(std::string_view text);

// The key that a file's digest starts with: the SHA-256 of the installation's localhost
// certificate, so that a list fits one installation only. The agent and the list maker use it alike.
std::string listDigestKey(std::string_view certificateBytes);

// One line of the list, without its CR LF.
std::string componentListLine(std::string_view name, const Sha256Digest& digest, uint64_t size);

}  // namespace lumivane
