#include "shell/firefox_profiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "shell/firefox_test_util.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::writeFile;

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(FirefoxProfilesIn, OnlyFoldersHoldingAProfileWhoseNameDoesNotStartWithADot) {
    TempFolder root;
    writeFile(root / "b2.default-esr/prefs.js", "");
    writeFile(root / "a1.default/times.json", "{}");
    writeFile(root / "c3.work/cert9.db", "");
    writeFile(root / "Crash Reports/events/x", "");
    fs::create_directories(root / "Pending Pings");
    writeFile(root / ".hidden/prefs.js", "");
    writeFile(root / "plain.js", "");
    writeFile(root / "profiles.ini", "[Profile0]\n");
    writeFile(root / "empty/readme.txt", "");
    fs::create_directory_symlink(root / "c3.work", root / "d4.linked");

    EXPECT_EQ(firefoxProfilesIn(root.path()),
              (std::vector<std::string>{root / "a1.default", root / "b2.default-esr", root / "c3.work", root / "d4.linked"}));
    EXPECT_TRUE(firefoxProfilesIn(root / "missing").empty());
}

TEST(FirefoxProfileRoots, XdgClassicSnapAndFlatpakWhenPresent) {
    TempFolder home;
    const ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_TRUE(firefoxProfileRoots(home.path()).empty());

    for (const char* root : {".config/mozilla/firefox", ".mozilla/firefox", "snap/firefox/common/.mozilla/firefox",
                             ".var/app/org.mozilla.firefox/.mozilla/firefox"}) {
        fs::create_directories(home / root);
    }
    EXPECT_EQ(firefoxProfileRoots(home.path()),
              (std::vector<std::string>{home / ".config/mozilla/firefox", home / ".mozilla/firefox",
                                        home / "snap/firefox/common/.mozilla/firefox",
                                        home / ".var/app/org.mozilla.firefox/.mozilla/firefox"}));
}

TEST(FirefoxProfileRoots, FollowsXdgConfigHomeOnlyWhenAbsolute) {
    TempFolder home;
    TempFolder config;
    fs::create_directories(home / ".config/mozilla/firefox");
    fs::create_directories(config / "mozilla/firefox");
    {
        const ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
        EXPECT_EQ(firefoxProfileRoots(home.path()), std::vector<std::string>{config / "mozilla/firefox"});
    }
    {
        const ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(firefoxProfileRoots(home.path()), std::vector<std::string>{home / ".config/mozilla/firefox"});
    }
}

TEST(FirefoxProfileRoots, AFolderReachedTwiceCountsOnce) {
    TempFolder home;
    const ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
    fs::create_directories(home / ".config/mozilla/firefox");
    fs::create_directories(home / ".mozilla");
    fs::create_directory_symlink(home / ".config/mozilla/firefox", home / ".mozilla/firefox");
    EXPECT_EQ(firefoxProfileRoots(home.path()), std::vector<std::string>{home / ".config/mozilla/firefox"});
}

}  // namespace
}  // namespace lumivane
