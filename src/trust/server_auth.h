// Authentication of the calling server: the agent hands out a challenge built from the shared
// server-authentication code and a fresh nonce; the server proves it holds the code by
// answering with HMAC-SHA256(code, challenge) in 64 hex digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumivane {

inline constexpr int32_t kAuthAccepted = 0;
inline constexpr int32_t kAuthNotTrusted = 3003;
inline constexpr int32_t kAuthFailed = 3004;
inline constexpr int32_t kAuthNoCodeGenerated = 3006;

// The challenge text for a nonce: 64 upper-case hex digits of SHA-256(code "-" NONCEHEX8),
// "-", and the nonce in decimal.
std::string challengeText(std::string_view serverAuthCode, int32_t nonce);

// What a holder of the code answers to a challenge: the 64 upper-case hex digits of
// HMAC-SHA256 keyed with the code over the whole challenge text.
std::string expectedServerResponse(std::string_view serverAuthCode, std::string_view challenge);

// The state of one session. Used only by that session's commands, which run one at a time.
class ServerAuthState {
public:
    // A new challenge with a nonce from the system's strong random generator; it replaces the
    // previous one.
    std::string issueChallenge(std::string_view serverAuthCode);

    // 0 when `response` answers the last challenge under `serverAuthCode`, else 3004. A
    // challenge is answered at most once; an empty code never authenticates anybody.
    int32_t verifyServerResponse(std::string_view serverAuthCode, std::string_view response);

    // The agent hands out no authentication codes, so no response to one can be trusted.
    int32_t checkAuthenResponse(std::string_view) const { return kAuthNotTrusted; }

    const std::u16string& authenCodeText() const { return authenCode_; }
    int32_t nonce() const { return nonce_; }

private:
    int32_t nonce_ = 0;
    std::string openChallenge_;  // empty once answered or before the first challenge
    std::u16string authenCode_;
};

}  // namespace lumivane
