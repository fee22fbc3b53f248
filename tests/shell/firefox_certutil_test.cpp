// The set-up with the real NSS certutil (Debian's libnss3-tools): the CA lands in each profile's
// SQLite database with the trust the agent asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "app/logger.h"
#include "platform/process.h"
#include "shell/firefox_test_util.h"
#include "shell/firefox_trust.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::writeFile;

constexpr const char* kCertutil = "/usr/bin/certutil";

// certutil run to its end, with what it prints; its input is /dev/null, so a database that asked
// for a password would fail the run rather than wait on the test's terminal.
ProgramRun certutil(const std::vector<std::string>& arguments) {
    return runToEnd(SpawnRequest{.program = kCertutil, .arguments = arguments, .environment = {}, .quiet = true});
}

// certutil runs on its own and sets the trust after adding the certificate; the test polls
// the listing until the trust shows (or gives up after a minute).
const std::regex kTrusted("VESK_SSLCA +CT,c,c");

bool waitForTrust(const std::string& profile) {
    for (int i = 0; i < 240; ++i) {
        if (std::regex_search(certutil({"-L", "-d", "sql:" + profile}).output, kTrusted)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

TEST(FirefoxCertutil, EveryProfileTrustsTheCaAsCtcc) {
    if (!fs::exists(kCertutil)) GTEST_SKIP() << kCertutil << " is missing: install libnss3-tools";
    TempFolder home;
    const auto caKey = testing::makeKey();
    const auto ca = testing::makeCertificate("0A", "Lumivane Test CA", caKey.get(), true);
    const auto leafKey = testing::makeKey();
    const auto leaf = testing::makeCertificate("0B", "Lumivane Test CA", leafKey.get(), false, caKey.get(), ca.x509.get());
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
