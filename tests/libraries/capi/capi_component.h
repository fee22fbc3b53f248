// Test support for the certificate-store component: the library loaded the way the agent loads
// it (the agent's own binding, by file name from its folder), a throw-away NSS database per test
// as the user's store, and PFX files and certificates made with the openssl command.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "components/binding.h"
#include "components/capi/capi_exports.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/agent_process.h"
#include "support/scoped_environment.h"

namespace lumivane::test::capi {

namespace x = lumivane::capi_exports;

inline std::string componentFolder() { return LUMIVANE_CAPI_COMPONENT_DIR; }

// Runs a program (found in /usr/bin) and gives its output; the test fails when it exits non-zero
// and `mustSucceed` is set.
inline ProgramRun run(const std::string& program, std::vector<std::string> arguments, bool mustSucceed = true)
{
    SpawnRequest request;
    request.program = "/usr/bin/" + program;
    request.arguments = std::move(arguments);
    ProgramRun result = runToEnd(request);
    if (mustSucceed) {
        EXPECT_EQ(result.status, 0) << program << " failed: " << result.output;
    }
    return result;
}

inline std::string openssl(std::vector<std::string> arguments) { return run("openssl", std::move(arguments)).output; }

// A test CA, a user certificate with its key, and PFX files of it; made once per test program.
struct Pki {
    TempFolder folder;
    std::string caCert, caKey;          // PEM
    std::string userCert, userKey;      // PEM
    std::string userPfx;                // password "secret"
    std::string otherKey;               // PEM, a key that matches no certificate
    static const Pki& get();
    std::string path(std::string_view name) const { return folder / name; }
    // A user certificate issued by the CA for `subject` over a new key: {certificate, key} paths.
    std::pair<std::string, std::string> issue(const std::string& name, const std::string& subject) const;
};

inline std::string u8(const std::u16string& text) { return utf16ToUtf8(text); }

// A fixture with the component loaded and an empty NSS database as the user's store ($HOME is a
// fresh folder per test).
class CapiComponentTest : public ::testing::Test {
protected:
    void SetUp() override;

    template <class Result, class... Args>
    Answer<Result> call(const Export<Result(Args...)>& e, std::type_identity_t<Args>... args)
    {
        return binding_.call(e, args...);
    }
    int32_t errorCode() { return call(x::GetErrorCode); }
    std::string errorMessage() { return u8(call(x::GetErrorMsg)); }
    std::string storeFolder() const { return home_ / ".pki/nssdb"; }
    // Imports the test PFX (extractable) and chooses it as signer from the store.
    void importUser(int32_t flags = 1);
    std::u16string w(const std::string& text) const { return utf8ToUtf16(text); }
    std::string file(const std::string& name) const { return work_ / name; }

    TempFolder home_;
    TempFolder work_;
    ScopedEnvironment environment_;
    ComponentBinding binding_;
};

}  // namespace lumivane::test::capi
