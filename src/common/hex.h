#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

std::string hexEncodeUpper(std::span<const uint8_t> bytes);
std::string hexEncodeUpper(std::string_view bytes);

// The value of one hexadecimal digit (either letter case), or -1.
int hexDigitValue(char c);

// Two digits per byte, either letter case. A final single digit forms a byte of its own
// ("ABC" gives 0xAB, 0x0C). Any other character makes the text undecodable.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

}  // namespace lumivane
