/*
 * Computes SHA-256 digests by feeding bytes to an OpenSSL digest context, in pieces through the
 * class or in one call through the free functions.
 */
#include "common/sha256.h"

#include <stdexcept>

namespace lumivane {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
}

void Sha256::update(std::span<const uint8_t> bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

// Finalising ends the context, and nothing here starts it again, so one object serves one digest
// and takes no update afterwards.
Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &length);
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

Sha256Digest sha256(std::span<const uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

}  // namespace lumivane
