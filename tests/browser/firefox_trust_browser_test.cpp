// A real Firefox on profiles that only the agent's start prepared: it must load the agent's URL
// without a certificate error, through the override entries, through the imported CA, and
// through each of them alone. A profile the agent never saw must get the error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "browser/firefox_browser.h"
#include "support/agent_process.h"
#include "support/firefox_support.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using browser::UserHome;
using test::caImported;
using test::kCertutil;
using test::waitForTrust;

class FirefoxTrustBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (browser::firefoxProgram().empty()) {
            GTEST_SKIP() << "firefox-esr is not installed (scripts/deps-optional.sh installs it where it can)";
        }
        RecordProperty("network", browser::isolationNote());
    }

    void requireCertutil() {
        if (!fs::exists(kCertutil)) GTEST_SKIP() << kCertutil << " is missing: install libnss3-tools";
    }

    // The agent has its own HOME, which the test's Firefox shares; the XDG folders follow it
    // (the test program clears XDG_CONFIG_HOME at its start).
    test::StagedAgent& agent() {
        if (!agent_) agent_ = std::make_unique<test::StagedAgent>();
        return *agent_;
    }

    UserHome user() { return UserHome{agent().home()}; }

    std::string newProfile(const std::string& name, const std::string& folder = {}) {
        const std::string profile = browser::createProfile(user(), name, folder);
        EXPECT_FALSE(profile.empty()) << "firefox could not create the profile " << name;
        if (!profile.empty()) browser::writeOfflinePreferences(profile);
        return profile;
    }

    void setInstallValue(const std::string& key, const std::string& value) {
        const std::string file = agent().folder() + "/install.ini";
        const std::string text = std::regex_replace(test::readText(file), std::regex(key + "=[^\n]*"), key + "=" + value);
        std::ofstream(file, std::ios::trunc) << text;
    }

    bool startAgent() { return agent().start(); }

    std::string agentUrl() { return "https://localhost:" + std::to_string(agent().servicePort()) + "/VESK"; }

    std::string probe(const std::string& profile) { return browser::probeWithFirefox(user(), profile, agentUrl()); }

    std::unique_ptr<test::StagedAgent> agent_;
};

TEST_F(FirefoxTrustBrowserTest, OneStartPreparesEveryProfileOfTheUser) {
    requireCertutil();
    // Firefox's own place for new profiles (~/.config/mozilla/firefox) and the classic one.
    const std::string current = newProfile("current");
    const std::string classic = newProfile("classic", agent().home() + "/.mozilla/firefox/classic.default");
    ASSERT_FALSE(current.empty() || classic.empty());
    ASSERT_TRUE(startAgent()) << agent().output();

    for (const auto& profile : {current, classic}) {
        EXPECT_TRUE(fs::exists(profile + "/cert_override.txt")) << profile;
        ASSERT_TRUE(waitForTrust(profile)) << profile;
        EXPECT_EQ(probe(profile), "ok") << profile;
    }
}

TEST_F(FirefoxTrustBrowserTest, OverrideFileAloneIsEnough) {
    const std::string profile = newProfile("override-only");
    ASSERT_FALSE(profile.empty());
    setInstallValue("certutilPath", agent().folder() + "/no-certutil-here");
    ASSERT_TRUE(startAgent()) << agent().output();
    ASSERT_TRUE(fs::exists(profile + "/cert_override.txt"));

    EXPECT_EQ(probe(profile), "ok");
    if (fs::exists(kCertutil)) {
        EXPECT_FALSE(caImported(profile));
    }
}

TEST_F(FirefoxTrustBrowserTest, ImportedCaAloneIsEnough) {
    requireCertutil();
    const std::string profile = newProfile("ca-only");
    ASSERT_FALSE(profile.empty());
    ASSERT_TRUE(startAgent()) << agent().output();
    ASSERT_TRUE(waitForTrust(profile));
    // Firefox reads the override file only when it starts: without it, only the CA can help.
    ASSERT_TRUE(fs::remove(profile + "/cert_override.txt"));

    EXPECT_EQ(probe(profile), "ok");
}

TEST_F(FirefoxTrustBrowserTest, AProfileTheAgentNeverSawGetsACertificateError) {
    ASSERT_TRUE(startAgent()) << agent().output();
    const std::string profile = newProfile("unprepared");  // made after the agent's start
    ASSERT_FALSE(profile.empty());
    ASSERT_FALSE(fs::exists(profile + "/cert_override.txt"));

    const std::string report = probe(profile);
    EXPECT_EQ(report.rfind("fail:", 0), 0u) << report;
}

}  // namespace
}  // namespace lumivane
