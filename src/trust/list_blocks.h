// The block cipher of the component list: the maker's RSA key applied without padding to each
// modulus-sized block. The maker's private key seals the text, anyone's copy of the public key
// recovers it, and only the maker can produce blocks that recover to a readable list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace lumivane {

// Keys below this size do not protect a list.
constexpr int kMinimumListKeyBits = 2048;

// The raw public-key operation on each block, results concatenated. Fails when the key is not
// a usable RSA key, when the data is empty or not a whole number of blocks, or when a block is
// rejected (its integer is not below the modulus).
std::optional<std::string> recoverListText(std::span<const uint8_t> sealed, EVP_PKEY* publicKey);

// The raw private-key operation on each block of `text`, padded with NUL to whole blocks.
// Fails when a block's integer is not below the modulus; the list writer avoids that by never
// starting a block with a byte of 0x80 or more.
std::optional<std::vector<uint8_t>> sealListText(std::string_view text, EVP_PKEY* privateKey);

// Bytes per block for this key, or 0 when it is no RSA key of at least the minimum size.
size_t listBlockSize(EVP_PKEY* key);

}  // namespace lumivane
