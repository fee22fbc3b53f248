// Device key names from web pages: the file name a key is stored under, and the key texts
// handed back to pages. A key name must never form a path, and two names must never share a
// file.
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "common/sha256.h"
#include "tpm/key_formats.h"
#include "fuzz_support.h"

namespace {

using namespace lumivane;

void checkFileName(std::string_view prefix, std::string_view name) {
    const std::string file = keyFileName(prefix, name);
    FUZZ_CHECK(file.starts_with(prefix));
    const std::string_view own = std::string_view(file).substr(prefix.size());
    // One path component of a legal length, never "." or "..", never hidden.
    FUZZ_CHECK(own.size() <= 255 - prefix.size());
    FUZZ_CHECK(own.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos);
    FUZZ_CHECK(!file.empty() && file.front() != '.');
    FUZZ_CHECK(own.ends_with(".key"));
    // The name can be told back from a short form, so two short names never share a file; a long
    // name is hashed and marked so that it cannot meet a short one.
    const std::string_view stem = own.substr(0, own.size() - 4);
    if (stem.starts_with("sha256-")) {
        FUZZ_CHECK(name.size() > 100 && stem.size() == 7 + 64);
    } else {
        const auto decoded = hexDecode(stem);
        FUZZ_CHECK(decoded && std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) == name);
    }
}

// A key of one owner (a page's origin): one path component too, the owner's digest, "-", then the
// name's own form, so that two owners' keys of one name never share a file.
void checkOwnedFileName(std::string_view owner, std::string_view name) {
    const std::string file = keyFileName("sw-", owner, name);
    FUZZ_CHECK(file.size() <= 255 && file.find_first_of(std::string_view("/\0", 2)) == std::string::npos);
    const std::string head = "sw-" + hexEncodeUpper(sha256(owner)) + "-";
    FUZZ_CHECK(file.starts_with(head) && file.ends_with(".key"));
    const std::string_view stem = std::string_view(file).substr(head.size(), file.size() - head.size() - 4);
    if (stem.starts_with("sha256-")) {
        FUZZ_CHECK(name.size() > 80 && stem.size() == 7 + 64);
    } else {
        const auto decoded = hexDecode(stem);
        FUZZ_CHECK(decoded && std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) == name);
    }
}

void checkSignature(std::span<const uint8_t> raw) {
    const auto der = ecdsaSignatureDer(raw);
    FUZZ_CHECK(der.has_value() == (raw.size() == 64));
    if (!der) return;
    // A verifier must read back exactly r and s.
    const unsigned char* in = der->data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der->size())),
                                                             ECDSA_SIG_free);
    FUZZ_CHECK(sig && in == der->data() + der->size());
    uint8_t back[64];
    FUZZ_CHECK(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), back, 32) == 32);
    FUZZ_CHECK(BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), back + 32, 32) == 32);
    FUZZ_CHECK(std::equal(raw.begin(), raw.end(), back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view name = effectiveKeyName(bytes);
    FUZZ_CHECK(name.find('\0') == std::string_view::npos && bytes.starts_with(name));
    checkFileName("sw-", name);
    checkFileName("tpm-", name);
    checkOwnedFileName("origin:" + std::string(bytes), name);
    FUZZ_CHECK(bytesToSign(bytes) == name);

    checkSignature(std::span(data, size));
    if (size > 64) checkSignature(std::span(data, 64));
    if (const auto text = p256PublicKeyText(std::span(data, size))) {
        FUZZ_CHECK(size == kP256PublicKeyInfoSize && text->size() == 4 * ((size + 2) / 3));
    }
    return 0;
}
