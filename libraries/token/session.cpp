// Sessions and log-ins, each owned by one object that closes it.
#include "token/token.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "token/process_state.h"

namespace lumivane::token {
namespace {

// A PIN is kept only as this, and only while the token is logged in.
constexpr int kVerifierRounds = 10'000;

// PBKDF2 with HMAC-SHA-256; the rounds make guessing a PIN from a stored verifier slow, at the
// price of that work on each log-in. False means OpenSSL failed.
bool deriveVerifier(std::string_view pin, const std::array<unsigned char, 16>& salt,
                    std::array<unsigned char, 32>& out) {
    return PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                             kVerifierRounds, EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

// A fresh salt is drawn first, since the derivation reads it. After a failure salt and verifier
// may no longer belong together, so both callers then wipe them.
bool setVerifier(TokenUse& use, std::string_view pin) {
    return RAND_bytes(use.salt.data(), static_cast<int>(use.salt.size())) == 1 && deriveVerifier(pin, use.salt, use.verifier);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. A failed derivation counts as no
// match.
bool matchesVerifier(const TokenUse& use, std::string_view pin) {
    std::array<unsigned char, 32> derived{};
    return deriveVerifier(pin, use.salt, derived) && CRYPTO_memcmp(derived.data(), use.verifier.data(), derived.size()) == 0;
}

void forgetVerifier(TokenUse& use) {
    OPENSSL_cleanse(use.verifier.data(), use.verifier.size());
    OPENSSL_cleanse(use.salt.data(), use.salt.size());
}

// Rounds up to whole seconds, so a remaining wait is not shown as 0 s: 1 ms gives 1, 1000 ms gives
// 1, 1001 ms gives 2.
std::string waitText(int64_t ms) {
    return "too many wrong PINs: the token takes the next PIN in " + std::to_string((ms + 999) / 1000) + " s";
}

}  // namespace

// The slot number alone would not do, as two modules can use the same one. A closed session yields
// a different key, so Login keeps a copy from the time it was made.
std::string tokenKey(const Session& session) {
    return moduleKey(session.module() ? session.module()->path() : std::string(), session.functions()) + '\n' +
           std::to_string(session.slot());
}

// Zero once the lock has run out. The tries are shared by the whole process, so callers must take
// nowMs from the same clock.
int64_t pinWaitMs(const PinTries& tries, int64_t nowMs) { return std::max<int64_t>(0, tries.lockedUntilMs - nowMs); }

// A right PIN clears count and lock. With freeTries 3, firstLockMs 30000 and longestLockMs 100000,
// two wrong PINs cost nothing, the third locks for 30 s, the fourth for 60 s, and the fifth
// doubles to 120 s and is cut to 100 s.
void countPinTry(PinTries& tries, bool wrong, int64_t nowMs, const PinPolicy& policy) {
    if (!wrong) {
        tries = PinTries{};
        return;
    }
    ++tries.wrong;
    if (tries.wrong < policy.freeTries) return;
    int64_t wait = policy.firstLockMs;
    // Doubling stops once the limit is reached, so a high count does not keep multiplying.
    for (int extra = tries.wrong - policy.freeTries; extra > 0 && wait < policy.longestLockMs; --extra) wait *= 2;
    tries.lockedUntilMs = nowMs + std::min(wait, policy.longestLockMs);
}

// Other failures, such as a removed token or CKR_PIN_LOCKED, say nothing about a guess and are not
// counted.
bool isWrongPin(unsigned long code) {
    return code == CKR_PIN_INCORRECT || code == CKR_PIN_INVALID || code == CKR_PIN_LEN_RANGE;
}

// On failure the returned session is closed and error tells why. An open one shares ownership of
// the module, which keeps it from being finalised while the handle is in use.
Session Session::open(std::shared_ptr<Module> module, CK_SLOT_ID slot, bool readWrite, Error& error) {
    Session session;
    if (!module) {
        fail(error, kModuleNotLoaded, "no PKCS#11 module");
        return session;
    }
    // PKCS#11 requires CKF_SERIAL_SESSION on every C_OpenSession.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    if (!check(module->functions()->C_OpenSession(slot, flags, nullptr, nullptr, &handle), "C_OpenSession", error))
        return session;
    session.module_ = std::move(module);
    session.handle_ = handle;
    session.slot_ = slot;
    return session;
}

Session::~Session() { close(); }

Session::Session(Session&& other) noexcept
    : module_(std::move(other.module_)), handle_(other.handle_), slot_(other.slot_) {
    // Emptying the source leaves one owner of the handle; otherwise both destructors would close
    // it.
    other.module_.reset();
    other.handle_ = CK_INVALID_HANDLE;
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        close();
        module_ = std::move(other.module_);
        handle_ = other.handle_;
        slot_ = other.slot_;
        other.module_.reset();
        other.handle_ = CK_INVALID_HANDLE;
    }
    return *this;
}

void Session::close() {
    // The handle is closed before the module is let go: this may be the last reference, and
    // ~Module can then finalise the library. A second call finds no module and does nothing.
    if (module_ && handle_ != CK_INVALID_HANDLE) module_->functions()->C_CloseSession(handle_);
    module_.reset();
    handle_ = CK_INVALID_HANDLE;
}

CK_FUNCTION_LIST* Session::functions() const { return module_ ? module_->functions() : nullptr; }

// Asks the module instead of trusting the stored handle, which can go stale when the token is
// taken out.
bool Session::alive(Error& error) const {
    if (!module_) return fail(error, kNoToken, "no session open");
    CK_SESSION_INFO info{};
    return check(functions()->C_GetSessionInfo(handle_, &info), "C_GetSessionInfo", error);
}

// The log-in state belongs to the token and is shared by the application's sessions, so this can
// be true for a session that did not log in itself. A security officer's log-in gives false.
bool Session::loggedIn() const {
    if (!module_) return false;
    CK_SESSION_INFO info{};
    if (functions()->C_GetSessionInfo(handle_, &info) != CKR_OK) return false;
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

// Logs the token in, or joins a log-in the process already holds, and returns a Login that counts
// as one user of it. On failure the Login is empty and its destructor does nothing. A null policy
// means no waiting and no counting.
Login Login::user(Session& session, std::string_view pin, Error& error, const PinPolicy* policy, int64_t nowMs) {
    Login login;
    if (!session.isOpen()) {
        fail(error, kNoToken, "no session open");
        return login;
    }
    ProcessState& process = processState();
    const std::string key = tokenKey(session);
    std::lock_guard lock(process.mutex);
    TokenUse& use = process.tokens[key];
    if (policy) {
        // Refused before the PIN reaches the token, so a try during the lock uses up none of the
        // token's own tries and does not lengthen the wait.
        if (const int64_t wait = pinWaitMs(use.tries, nowMs); wait > 0) {
            fail(error, policy->lockedCode, waitText(wait));
            return login;
        }
    }
    const auto counted = [&](bool wrong) {
        if (policy) countPinTry(use.tries, wrong, nowMs, *policy);
    };
    // Both are needed: the count may be left over from a token that was taken out, and a logged-in
    // token may have been logged in by other code.
    if (use.logins > 0 && session.loggedIn()) {
        // Logged in for the process already: C_Login would not look at the PIN, so it is checked
        // against the one that logged the token in.
        if (!matchesVerifier(use, pin)) {
            counted(true);
            // Gives the caller the same error as a refusal by the token itself.
            check(CKR_PIN_INCORRECT, "C_Login", error);
            return login;
        }
    } else {
        if (session.loggedIn()) session.functions()->C_Logout(session.handle());  // a log-in none of ours holds
        const CK_RV rv = session.functions()->C_Login(
            session.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
        if (rv != CKR_USER_ALREADY_LOGGED_IN && !check(rv, "C_Login", error)) {
            if (isWrongPin(rv)) counted(true);
            return login;
        }
        // Without a verifier, later log-ins could not be checked while the token is logged in, so
        // this one is undone.
        if (!setVerifier(use, pin)) {
            session.functions()->C_Logout(session.handle());
            forgetVerifier(use);
            use.logins = 0;
            fail(error, kOpenSsl, "C_Login: the PIN cannot be kept for the other sessions");
            return login;
        }
        // A count left by log-ins that the token has lost (taken out and put back) stays: those
        // sessions end their use as usual, and the token stays logged in until the last one does.
    }
    counted(false);
    ++use.logins;
    // The session's address is kept, so the session must outlive the Login and must not be moved
    // meanwhile.
    login.session_ = &session;
    login.token_ = key;
    return login;
}

Login::~Login() { logout(); }

Login::Login(Login&& other) noexcept : session_(other.session_), token_(std::move(other.token_)) {
    other.session_ = nullptr;
}

Login& Login::operator=(Login&& other) noexcept {
    if (this != &other) {
        // Gives up its own log-in before taking the other. logout takes the process lock itself,
        // and that mutex is not recursive, so it must not be called with the lock held.
        logout();
        session_ = other.session_;
        token_ = std::move(other.token_);
        other.session_ = nullptr;
    }
    return *this;
}

void Login::logout() {
    if (!session_) return;
    ProcessState& process = processState();
    std::lock_guard lock(process.mutex);
    TokenUse& use = process.tokens[token_];
    // C_Logout ends the log-in for all sessions of the process, so only the last user calls it:
    // with two log-ins the first logout goes from 2 to 1 and leaves the token alone. The count may
    // already be 0 after a failed setVerifier, hence <= and the reset.
    if (--use.logins <= 0) {
        use.logins = 0;
        forgetVerifier(use);
        // The table entry stays, so the count of wrong PINs outlives the log-in.
        if (session_->isOpen()) session_->functions()->C_Logout(session_->handle());
    }
    session_ = nullptr;
    token_.clear();
}

// Sets the first user PIN: the given PIN is presented as the security officer's and then set as
// the user's. If the token has a user PIN already, it returns true without looking at the given
// one.
bool initialiseUserPin(Session& session, std::string_view pin, Error& error) {
    if (!session.isOpen()) {
        fail(error, kNoToken, "no session open");
        return false;
    }
    CK_FUNCTION_LIST* f = session.functions();
    std::lock_guard lock(processState().mutex);
    CK_TOKEN_INFO info{};
    if (!check(f->C_GetTokenInfo(session.slot(), &info), "C_GetTokenInfo", error)) return false;
    if ((info.flags & CKF_USER_PIN_INITIALIZED) != 0) return true;
    std::string bytes(pin);
    auto* text = reinterpret_cast<CK_UTF8CHAR*>(bytes.data());
    CK_RV rv = f->C_Login(session.handle(), CKU_SO, text, static_cast<CK_ULONG>(bytes.size()));
    if (rv == CKR_OK) {
        rv = f->C_InitPIN(session.handle(), text, static_cast<CK_ULONG>(bytes.size()));
        // Runs whether or not C_InitPIN succeeded, as the officer's log-in would otherwise stay on
        // the token; rv keeps the result of C_InitPIN.
        f->C_Logout(session.handle());
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return check(rv, "C_InitPIN", error);
}

// Changes the PIN under the same lock and waiting rule as Login::user. PKCS#11 allows this only in
// a read-write session.
bool setPin(Session& session, std::string_view oldPin, std::string_view newPin, Error& error, const PinPolicy* policy,
            int64_t nowMs) {
    if (!session.isOpen()) return fail(error, kNoToken, "no session open");
    if (newPin.empty()) return fail(error, kBadInput, "the new PIN is empty");
    ProcessState& process = processState();
    std::lock_guard lock(process.mutex);
    TokenUse& use = process.tokens[tokenKey(session)];
    if (policy) {
        if (const int64_t wait = pinWaitMs(use.tries, nowMs); wait > 0) return fail(error, policy->lockedCode, waitText(wait));
    }
    const CK_RV rv = session.functions()->C_SetPIN(
        session.handle(), reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(oldPin.data())), oldPin.size(),
        reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(newPin.data())), newPin.size());
    // Only an accepted or a wrong PIN touches the count; a failure such as a removed token leaves
    // it as it was.
    if (policy && (rv == CKR_OK || isWrongPin(rv))) countPinTry(use.tries, rv != CKR_OK, nowMs, *policy);
    if (!check(rv, "C_SetPIN", error)) return false;
    // The other sessions' log-ins stay; a further log-in gives the new PIN.
    if (use.logins > 0 && !setVerifier(use, newPin)) forgetVerifier(use);
    return true;
}

}  // namespace lumivane::token
