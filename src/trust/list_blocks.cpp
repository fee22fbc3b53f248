/*
 * Seals and recovers the list text with raw RSA, cutting it into blocks as long as the key's
 * modulus. Sealing pads the text and applies the private key to each block; recovery applies the
 * public key and returns the text with its padding still on. Both go through rawContext and
 * transformBlocks, and one failing block fails the whole list.
 */
#include "trust/list_blocks.h"

#include <openssl/rsa.h>

#include "common/openssl_ptr.h"

namespace lumivane {
namespace {

using RawOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// One context set for raw RSA (no padding, no digest), used for every block of one list.
EvpPkeyCtxPtr rawContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The padding mode belongs to an initialised operation, so `init` has to run first.
    if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        return nullptr;
    }
    return ctx;
}

bool transformBlocks(EVP_PKEY_CTX* ctx, RawOperation operation, std::span<const uint8_t> in, size_t block,
                     uint8_t* out) {
    // `in` must be a whole number of blocks and `out` as long as `in`; both callers see to this
    // beforehand.
    for (size_t offset = 0; offset < in.size(); offset += block) {
        size_t outLength = block;
        if (operation(ctx, out + offset, &outLength, in.data() + offset, block) != 1 || outLength != block) {
            return false;
        }
    }
    return true;
}

}  // namespace

size_t listBlockSize(EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
    if (EVP_PKEY_get_bits(key) < kMinimumListKeyBits) return 0;
    // The modulus length in bytes: 256 for a 2048-bit key.
    return static_cast<size_t>(EVP_PKEY_get_size(key));
}

std::optional<std::string> recoverListText(std::span<const uint8_t> sealed, EVP_PKEY* publicKey) {
    const size_t block = listBlockSize(publicKey);
    if (block == 0 || sealed.empty() || sealed.size() % block != 0) return std::nullopt;
    auto ctx = rawContext(publicKey, EVP_PKEY_verify_recover_init);
    if (!ctx) return std::nullopt;
    std::string text(sealed.size(), '\0');
    if (!transformBlocks(ctx.get(), EVP_PKEY_verify_recover, sealed, block, reinterpret_cast<uint8_t*>(text.data()))) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::vector<uint8_t>> sealListText(std::string_view text, EVP_PKEY* privateKey) {
    const size_t block = listBlockSize(privateKey);
    if (block == 0) return std::nullopt;
    std::vector<uint8_t> padded(text.begin(), text.end());
    // With blocks of 256 bytes, a text of 255 bytes pads to 256, and one of 256 pads to 512.
    // parseComponentList stops at the first NUL, so the zeros never reach the entries.
    padded.resize((text.size() / block + 1) * block, 0);  // always room for the closing NUL
    auto ctx = rawContext(privateKey, EVP_PKEY_sign_init);
    if (!ctx) return std::nullopt;
    std::vector<uint8_t> sealed(padded.size());
    if (!transformBlocks(ctx.get(), EVP_PKEY_sign, padded, block, sealed.data())) return std::nullopt;
    return sealed;
}

}  // namespace lumivane
