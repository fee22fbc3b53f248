#include "tpm/key_formats.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "common/openssl_ptr.h"
#include "common/sha256.h"

namespace lumivane {
namespace {

std::vector<uint8_t> rawWith(std::vector<uint8_t> rHead, std::vector<uint8_t> sHead) {
    std::vector<uint8_t> raw(64, 0x11);
    std::copy(rHead.begin(), rHead.end(), raw.begin());
    std::copy(sHead.begin(), sHead.end(), raw.begin() + 32);
    return raw;
}

// The content length of the INTEGER that starts at `at` (a short-form length).
size_t integerLength(const std::vector<uint8_t>& der, size_t at) {
    EXPECT_EQ(der[at], 0x02);
    return der[at + 1];
}

struct SignatureCase {
    const char* what;
    std::vector<uint8_t> rHead, sHead;
    size_t rLength, sLength;
    uint8_t rFirst;  // first content byte of r
};

TEST(EcdsaSignatureDer, IntegersAreMinimalPositiveNumbers) {
    const SignatureCase cases[] = {
        {"plain halves", {0x11}, {0x11}, 32, 32, 0x11},
        {"r with its top bit set gains a zero byte", {0x80}, {0x11}, 33, 32, 0x00},
        {"r of 0xFF", {0xFF}, {0x7F}, 33, 32, 0x00},
        {"r with a leading zero byte loses it", {0x00, 0x7F}, {0x11}, 31, 32, 0x7F},
        {"r of 00 80 keeps one zero for the sign", {0x00, 0x80}, {0x11}, 32, 32, 0x00},
        {"r with two leading zero bytes", {0x00, 0x00, 0x01}, {0x11}, 30, 32, 0x01},
        {"s with its top bit set", {0x11}, {0x90}, 32, 33, 0x11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto raw = rawWith(c.rHead, c.sHead);
        const auto der = ecdsaSignatureDer(raw);
        ASSERT_TRUE(der);
        ASSERT_EQ((*der)[0], 0x30);
        EXPECT_EQ((*der)[1], der->size() - 2);
        EXPECT_EQ(integerLength(*der, 2), c.rLength);
        EXPECT_EQ((*der)[4], c.rFirst);
        EXPECT_EQ(integerLength(*der, 4 + c.rLength), c.sLength);
        EXPECT_EQ(der->size(), 2 + 2 + c.rLength + 2 + c.sLength);

        // An independent reader gets r and s back.
        const unsigned char* in = der->data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der->size()));
        ASSERT_NE(sig, nullptr);
        std::vector<uint8_t> back(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), back.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), back.data() + 32, 32);
        ECDSA_SIG_free(sig);
        EXPECT_EQ(back, raw);
    }
}

TEST(EcdsaSignatureDer, RefusesARawFormOfAnotherSize) {
    EXPECT_FALSE(ecdsaSignatureDer(std::vector<uint8_t>(63, 1)));
    EXPECT_FALSE(ecdsaSignatureDer(std::vector<uint8_t>(96, 1)));
    EXPECT_FALSE(ecdsaSignatureDer({}));
}

std::vector<uint8_t> publicKeyInfoOf(const char* curve) {
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    EXPECT_TRUE(key);
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key.get(), &der);
    std::vector<uint8_t> info(der, der + std::max(size, 0));
    OPENSSL_free(der);
    return info;
}

TEST(P256PublicKeyText, IsTheBase64OfTheFixedPrefixAndThePoint) {
    const auto info = publicKeyInfoOf("P-256");
    const auto text = p256PublicKeyText(info);
    ASSERT_TRUE(text);
    const auto decoded = base64Decode(*text);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 91u);
    EXPECT_TRUE(std::equal(kP256PublicKeyInfoPrefix.begin(), kP256PublicKeyInfoPrefix.end(), decoded->begin()));
    EXPECT_EQ(*decoded, info);
    EXPECT_EQ(text->find('\n'), std::string::npos);
}

TEST(P256PublicKeyText, RefusesOtherKeys) {
    EXPECT_FALSE(p256PublicKeyText(publicKeyInfoOf("P-384")));
    auto info = publicKeyInfoOf("P-256");
    info[10] ^= 0x01;  // the algorithm identifier changed
    EXPECT_FALSE(p256PublicKeyText(info));
    info = publicKeyInfoOf("P-256");
    info.pop_back();
    EXPECT_FALSE(p256PublicKeyText(info));
}

TEST(BytesToSign, EndAtTheFirstNul) {
    using namespace std::string_view_literals;
    EXPECT_EQ(bytesToSign("hello"sv), "hello");
    EXPECT_EQ(bytesToSign("abc\0def"sv), "abc");
    EXPECT_EQ(bytesToSign("\0abc"sv), "");
    EXPECT_EQ(bytesToSign(""sv), "");
    EXPECT_EQ(effectiveKeyName("key\0other"sv), "key");
}

std::string repeat(std::string_view part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

TEST(KeyFileName, NeverFormsAPath) {
    const struct {
        std::string name;
        std::string file;
    } cases[] = {
        {"device", "sw-646576696365.key"},
        {"../../etc/passwd", "sw-2E2E2F2E2E2F6574632F706173737764.key"},
        {"/", "sw-2F.key"},
        {"..", "sw-2E2E.key"},
        {"\xE8\xA3\x9D\xE7\xBD\xAE", "sw-E8A39DE7BDAE.key"},
        // The longest name that is still written out in full.
        {std::string(100, 'a'), "sw-" + repeat("61", 100) + ".key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyFileName("sw-", c.name), c.file);
    }
}

TEST(KeyFileName, LongNamesTakeTheirDigestAndStayDistinct) {
    const std::string a(101, 'k');
    std::string b = a;
    b.back() = 'j';
    const std::string huge(100000, 'x');
    for (const auto& name : {a, b, huge}) {
        const std::string file = keyFileName("tpm-", name);
        EXPECT_EQ(file.rfind("tpm-sha256-", 0), 0u) << file;
        EXPECT_EQ(file.size(), std::string("tpm-sha256-").size() + 64 + 4);
        EXPECT_EQ(file.find('/'), std::string::npos);
    }
    EXPECT_NE(keyFileName("tpm-", a), keyFileName("tpm-", b));
}

}  // namespace
}  // namespace lumivane

namespace lumivane {
namespace {

TEST(OwnedKeyFileName, KeepsOwnersApartAndNeverFormsAPath) {
    const std::string bank = "origin:https://bank.example";
    const std::string evil = "origin:https://evil.example";
    const std::string bankDigest = hexEncodeUpper(sha256(bank));
    const struct {
        std::string owner, name, file;
    } cases[] = {
        {bank, "bank-key", "sw-" + bankDigest + "-62616E6B2D6B6579.key"},
        {bank, "../x", "sw-" + bankDigest + "-2E2E2F78.key"},
        // The longest name written out beside an owner, then the first that is digested.
        {bank, std::string(80, 'a'), "sw-" + bankDigest + "-" + repeat("61", 80) + ".key"},
        {bank, std::string(81, 'a'), "sw-" + bankDigest + "-sha256-" + hexEncodeUpper(sha256(std::string(81, 'a'))) + ".key"},
        // No owner: the name alone, as keys were filed before they had owners.
        {"", "bank-key", "sw-62616E6B2D6B6579.key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 16));
        EXPECT_EQ(keyFileName("sw-", c.owner, c.name), c.file);
    }
    // The same name of two owners, and of an owner and of nobody, are different files; every
    // form stays one file name within NAME_MAX.
    EXPECT_NE(keyFileName("sw-", bank, "bank-key"), keyFileName("sw-", evil, "bank-key"));
    EXPECT_NE(keyFileName("sw-", "none", "bank-key"), keyFileName("sw-", "", "bank-key"));
    for (const std::string& name : {std::string(80, '/'), std::string(100000, '.'), std::string("\0a", 2)}) {
        const std::string file = keyFileName("tpm-", std::string(8000, 'o'), name);
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_EQ(file.find('\0'), std::string::npos);
        EXPECT_LE(file.size(), 255u);
    }
}

}  // namespace
}  // namespace lumivane
