#include "shell/firefox_profiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/firefox_support.h"
#include "support/scoped_environment.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::writeFile;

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
    test::ScopedEnvironment environment;
    environment.unset("XDG_CONFIG_HOME");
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
        test::ScopedEnvironment xdg;
        xdg.set("XDG_CONFIG_HOME", config.path());
        EXPECT_EQ(firefoxProfileRoots(home.path()), std::vector<std::string>{config / "mozilla/firefox"});
    }
    {
        test::ScopedEnvironment relative;
        relative.set("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(firefoxProfileRoots(home.path()), std::vector<std::string>{home / ".config/mozilla/firefox"});
    }
}

TEST(FirefoxProfileRoots, AFolderReachedTwiceCountsOnce) {
    TempFolder home;
    test::ScopedEnvironment environment;
    environment.unset("XDG_CONFIG_HOME");
    fs::create_directories(home / ".config/mozilla/firefox");
    fs::create_directories(home / ".mozilla");
    fs::create_directory_symlink(home / ".config/mozilla/firefox", home / ".mozilla/firefox");
    EXPECT_EQ(firefoxProfileRoots(home.path()), std::vector<std::string>{home / ".config/mozilla/firefox"});
}

}  // namespace
}  // namespace lumivane
