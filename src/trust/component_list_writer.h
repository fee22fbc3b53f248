// Making the signed component list: the maker's side of the list that the agent verifies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace lumivane {

// Joins the lines with CR LF so that no block of `blockSize` bytes starts with a byte of 0x80
// or more: such a block's integer could exceed the modulus and could not be sealed. Only names
// can hold such bytes, and names are read trimmed, so blanks before a line shift it past the
// boundary. nullopt when a line cannot be placed (it is longer than a block).
std::optional<std::string> layoutListText(const std::vector<std::string>& lines, size_t blockSize);

// The text of "Lumivane.ini" for the named files of `folder`: sizes and digests keyed with the
// SHA-256 of the localhost certificate bytes, sealed with the maker's private key, upper-case
// hexadecimal. On failure nullopt, with the reason in `error`.
std::optional<std::string> makeComponentList(const std::string& folder, const std::vector<std::string>& names,
                                             std::string_view certificateBytes, EVP_PKEY* makerKey,
                                             std::string& error);

}  // namespace lumivane
