/*
 * Declares SHA-256 as one-call functions and as a class that takes the message in pieces, in
 * order, between construction and one finish.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/openssl_ptr.h"

namespace lumivane {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
Sha256Digest sha256(std::span<const uint8_t> bytes);

// Incremental SHA-256 through OpenSSL's EVP interface.
class Sha256 {
public:
    Sha256();
    void update(std::span<const uint8_t> bytes);
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    // Freed with the object; as a unique_ptr it lets a Sha256 be moved but not copied.
    EvpMdCtxPtr ctx_;
};

}  // namespace lumivane
