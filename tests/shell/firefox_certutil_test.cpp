// The set-up with the real NSS certutil (Debian's libnss3-tools): the CA lands in each profile's
// SQLite database with the trust the agent asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/logger.h"
#include "platform/process.h"
#include "shell/firefox_trust.h"
#include "support/firefox_support.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using test::kCertutil;
using test::TempFolder;
using test::waitForTrust;
using test::writeFile;

// certutil run to its end, with what it prints; its input is /dev/null, so a database that asked
// for a password would fail the run rather than wait on the test's terminal.
ProgramRun certutil(const std::vector<std::string>& arguments) {
    return runToEnd(SpawnRequest{.program = kCertutil, .arguments = arguments, .environment = {}, .quiet = true});
}

TEST(FirefoxCertutil, EveryProfileTrustsTheCaAsCtcc) {
    if (!fs::exists(kCertutil)) GTEST_SKIP() << kCertutil << " is missing: install libnss3-tools";
    TempFolder home;
    const auto caKey = test::makeKey();
    const auto ca = test::makeCertificate("0A", "Lumivane Test CA", caKey.get(), true);
    const auto leafKey = test::makeKey();
    const auto leaf = test::makeCertificate("0B", "Lumivane Test CA", leafKey.get(), false, caKey.get(), ca.x509.get());
    writeFile(home / "program/VESK.crt", std::string(ca.der.begin(), ca.der.end()));

    const std::string root = home / ".mozilla/firefox";
    const std::string first = root + "/abc.default";
    const std::string second = root + "/def.default-esr";
    const std::string skipped = root + "/ghi.locked";
    writeFile(first + "/times.json", "{}");
    writeFile(second + "/prefs.js", "");
    writeFile(skipped + "/times.json", "{}");
    fs::create_directory(skipped + "/cert_override.txt");  // unreadable: the profile is left alone

    FirefoxTrustSetup setup;
    setup.port = 46100;
    setup.certificateDer = leaf.der;
    setup.certutilPath = kCertutil;
    setup.caFile = home / "program/VESK.crt";
    setup.profileRoots = {root};
    AppLogger logger;
    setUpFirefoxTrust(setup, logger);

    for (const auto& profile : {first, second}) {
        ASSERT_TRUE(waitForTrust(profile)) << certutil({"-L", "-d", "sql:" + profile}).output;
        const auto named = certutil({"-L", "-d", "sql:" + profile, "-n", "VESK_SSLCA"});
        EXPECT_EQ(named.status, 0) << named.output;
        EXPECT_NE(named.output.find("Trusted CA"), std::string::npos) << named.output;
    }
    // Both imports are done; certutil was never started for the locked profile.
    EXPECT_FALSE(fs::exists(skipped + "/cert9.db"));
}

}  // namespace
}  // namespace lumivane
