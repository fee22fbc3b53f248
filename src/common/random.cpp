/*
 * Draws random bytes from OpenSSL and builds 32-bit values from them; a failure is thrown, not
 * returned.
 */
#include "common/random.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace lumivane {

void secureRandomBytes(std::span<uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("random generator failed");
    }
}

uint32_t secureRandom32() {
    uint8_t b[4];
    secureRandomBytes(b);
    // The first byte is the highest: 12 34 56 78 gives 0x12345678.
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace lumivane
