// What every copy of the components in the process shares about PKCS#11 modules and tokens: a
// module is initialised once per process and a token is logged in once per process, whichever
// copy (session) asks. One block for the process (platform processSlot), plain values only.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "token/token.h"

namespace lumivane::token {

struct ModuleUse {
    int users = 0;             // Module objects of every copy
    bool initialised = false;  // we called C_Initialize, so the last user calls C_Finalize
    bool busy = false;         // C_Initialize or C_Finalize runs (without the lock)
};

struct TokenUse {
    int logins = 0;  // Login objects of every copy
    std::array<unsigned char, 16> salt{};
    std::array<unsigned char, 32> verifier{};  // PBKDF2 of the PIN that logged the token in
    PinTries tries;
};

struct ProcessState {
    // Held for bookkeeping and around C_Login, C_Logout and C_SetPIN; never around a loader call
    // or C_Initialize/C_Finalize (they may load libraries, and a library's destructors, which
    // the loader runs under its own lock, take this one).
    std::mutex mutex;
    std::condition_variable settled;  // a module's C_Initialize or C_Finalize has ended
    std::map<std::string, ModuleUse> modules;  // by path and function list
    std::map<std::string, TokenUse> tokens;    // by module and slot
};

ProcessState& processState();

// The process's names of a module and of a session's token.
std::string moduleKey(const std::string& path, const CK_FUNCTION_LIST* functions);
std::string tokenKey(const Session& session);

}  // namespace lumivane::token
