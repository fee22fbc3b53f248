/*
 * Makes the challenge for a calling server and checks the answer. issueChallenge keeps the text it
 * returns, and verifyServerResponse computes the expected answer from that kept text.
 */
#include "trust/server_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "common/hex.h"
#include "common/random.h"
#include "common/sha256.h"

namespace lumivane {
namespace {

// Only `b` is folded to upper case, so `a` must already be upper case. CRYPTO_memcmp takes the
// same time wherever the digits differ.
bool sameHexIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    std::string upper(b);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return CRYPTO_memcmp(a.data(), upper.data(), a.size()) == 0;
}

}  // namespace

std::string challengeText(std::string_view serverAuthCode, int32_t nonce) {
    char nonceHex[9];
    // Nonce 255 is hashed as "000000FF" but appended as "-255".
    std::snprintf(nonceHex, sizeof nonceHex, "%08X", static_cast<uint32_t>(nonce));
    Sha256 h;
    h.update(serverAuthCode);
    h.update("-");
    h.update(std::string_view(nonceHex, 8));
    return hexEncodeUpper(h.finish()) + "-" + std::to_string(nonce);
}

std::string expectedServerResponse(std::string_view serverAuthCode, std::string_view challenge) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), serverAuthCode.data(), static_cast<int>(serverAuthCode.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &length);
    return hexEncodeUpper(std::span<const uint8_t>(mac, length));
}

std::string ServerAuthState::issueChallenge(std::string_view serverAuthCode) {
    // The mask clears the sign bit, so the decimal part of the challenge never carries a minus
    // sign.
    nonce_ = static_cast<int32_t>(secureRandom32() & 0x7FFFFFFF);
    openChallenge_ = challengeText(serverAuthCode, nonce_);
    return openChallenge_;
}

int32_t ServerAuthState::verifyServerResponse(std::string_view serverAuthCode, std::string_view response) {
    if (openChallenge_.empty() || serverAuthCode.empty() || response.empty()) return kAuthFailed;
    const std::string expected = expectedServerResponse(serverAuthCode, openChallenge_);
    // Cleared before the comparison, so a wrong answer uses the challenge up too; the early return
    // above leaves it open.
    openChallenge_.clear();
    return sameHexIgnoringCase(expected, response) ? kAuthAccepted : kAuthFailed;
}

}  // namespace lumivane
