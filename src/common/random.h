#pragma once

#include <cstdint>
#include <span>

namespace lumivane {

// Cryptographically strong random bytes (OpenSSL RAND_bytes); throws if the generator fails.
void secureRandomBytes(std::span<uint8_t> out);
uint32_t secureRandom32();

}  // namespace lumivane
