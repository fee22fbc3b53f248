#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

// RFC 4648 alphabet, "=" padding, no line breaks.
std::string base64Encode(std::span<const uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Strict: the length must be a multiple of four and every character of the alphabet.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace lumivane
