// The real agent's start prepares the Firefox profiles of its user (here a throw-away HOME):
// override entries for its certificate on its three ports, the CA imported by certutil, and
// the log lines, without any browser.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/files.h"
#include "shell/firefox_override.h"
#include "support/agent_process.h"
#include "support/firefox_support.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using test::kCertutil;
using test::StagedAgent;
using test::waitForTrust;

void touch(const std::string& path) { test::writeFile(path, ""); }

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The agent's profiles are those of its own throw-away HOME and configuration folder.
class FirefoxSetupTest : public ::testing::Test {
protected:
    std::string expectedFile() const {
        const auto der = readWholeFile(agent_.folder() + "/localhost.crt.der").value_or("");
        const std::vector<uint8_t> bytes(der.begin(), der.end());
        return newOverrideFile(overrideEntries(bytes, agent_.configuredPort()));
    }

    StagedAgent agent_;
};

TEST_F(FirefoxSetupTest, EveryProfileGetsTheEntriesAndTheCaOnceAndOnlyProfilesAreTouched) {
    const std::string classic = agent_.home() + "/.mozilla/firefox/abc.default-esr";
    const std::string current = agent_.home() + "/.config/mozilla/firefox/xyz.default";
    touch(classic + "/times.json");
    touch(current + "/prefs.js");
    fs::create_directories(agent_.home() + "/.config/mozilla/firefox/Crash Reports/events");
    touch(agent_.home() + "/.mozilla/firefox/.hidden/prefs.js");

    ASSERT_TRUE(agent_.start()) << agent_.output();
    const std::string expected = expectedFile();
    ASSERT_EQ(count(expected, "\r\n"), 5u);
    for (const auto& profile : {classic, current}) EXPECT_EQ(test::readText(profile + "/cert_override.txt"), expected);
    EXPECT_FALSE(fs::exists(agent_.home() + "/.config/mozilla/firefox/Crash Reports/cert_override.txt"));
    EXPECT_FALSE(fs::exists(agent_.home() + "/.mozilla/firefox/.hidden/cert_override.txt"));
    const std::string log = agent_.logText();
    EXPECT_EQ(count(log, "DEBUG - 建立 Firefox 例外清單檔 cert_override.txt 檔"), 2u) << log;
    EXPECT_EQ(count(log, "DEBUG - cert_override.txt 檔存檔成功 "), 2u) << log;
    if (fs::exists(kCertutil)) {
        EXPECT_TRUE(waitForTrust(classic));
        EXPECT_TRUE(waitForTrust(current));
    }

    // The next start finds every entry in place: the files stay as they are and nothing is logged.
    agent_.stop();
    ASSERT_TRUE(agent_.start(agent_.configuredPort())) << agent_.output();
    for (const auto& profile : {classic, current}) EXPECT_EQ(test::readText(profile + "/cert_override.txt"), expected);
    EXPECT_EQ(count(agent_.logText(), "cert_override.txt 檔"), 4u);
}

TEST_F(FirefoxSetupTest, WithoutTheCertificateTheProfilesAreLeftAloneAndTheReasonLogged) {
    const std::string profile = agent_.home() + "/.mozilla/firefox/abc.default";
    touch(profile + "/times.json");
    fs::remove(agent_.folder() + "/localhost.crt.der");

    EXPECT_FALSE(agent_.start());
    EXPECT_FALSE(fs::exists(profile + "/cert_override.txt"));
    EXPECT_NE(agent_.logText().find("ERROR - 無法取得 localhost 憑證, 略過 Firefox 信任設定"), std::string::npos)
        << agent_.logText();
}

}  // namespace
}  // namespace lumivane
