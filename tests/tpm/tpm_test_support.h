// Helpers shared by the device-key tests: a listing of what a folder holds, and an independent
// check of a signature text against a public key text with OpenSSL's own verifier.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/openssl_ptr.h"

namespace lumivane::tpmtest {

// Every entry anywhere below `folder`, relative to it.
inline std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        names.insert(std::filesystem::relative(e.path(), folder).string());
    return names;
}

// True when `signatureText` (Base64 DER ECDSA-Sig-Value) is a valid SHA-256 signature of
// `message` by the key of `publicKeyText` (Base64 SubjectPublicKeyInfo).
inline bool signatureVerifies(std::string_view publicKeyText, std::string_view message,
                              std::string_view signatureText) {
    const auto spki = base64Decode(publicKeyText);
    const auto sig = base64Decode(signatureText);
    if (!spki || !sig || spki->empty() || sig->empty()) return false;
    const unsigned char* in = spki->data();
    EvpPkeyPtr key(d2i_PUBKEY(nullptr, &in, static_cast<long>(spki->size())));
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace lumivane::tpmtest
