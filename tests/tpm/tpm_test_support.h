// Helpers shared by the device-key tests: a throw-away folder, and an independent check of a
// signature text against a public key text with OpenSSL's own verifier.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/openssl_ptr.h"

namespace lumivane::tpmtest {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumivane-tpm-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string path() const { return path_.string(); }
    std::string sub(std::string_view name) const { return (path_ / name).string(); }

    // Every entry anywhere below the folder, relative to it.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(path_))
            names.insert(std::filesystem::relative(e.path(), path_).string());
        return names;
    }

private:
    std::filesystem::path path_;
};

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
