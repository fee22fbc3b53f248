/*
 * Checks how Firefox profile folders are found, on directory trees built in temporary folders,
 * without running Firefox. One function lists the possible roots below a home folder, a second
 * lists the profiles inside such a root, and a third takes them from profiles.ini instead. Each
 * test builds its tree first and then compares whole vectors, so the order of the results counts
 * as much as their content. The root tests also depend on XDG_CONFIG_HOME, which they set or unset
 * before the call.
 */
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

// Any one of prefs.js, times.json or cert9.db is enough to make a folder a profile. The folders
// are created out of order, yet the result is expected sorted by name.
TEST(FirefoxProfilesIn, OnlyFoldersHoldingAProfileWhoseNameDoesNotStartWithADot) {
    TempFolder root;
    writeFile(root / "b2.default-esr/prefs.js", "");
    writeFile(root / "a1.default/times.json", "{}");
    writeFile(root / "c3.work/cert9.db", "");
    writeFile(root / "Crash Reports/events/x", "");
    fs::create_directories(root / "Pending Pings");
    // This folder has a marker file, so only the leading dot can keep it out.
    writeFile(root / ".hidden/prefs.js", "");
    writeFile(root / "plain.js", "");
    writeFile(root / "profiles.ini", "[Profile0]\n");
    writeFile(root / "empty/readme.txt", "");
    // A linked folder is listed under its own name beside its target; here the two are not merged,
    // unlike roots reached twice.
    fs::create_directory_symlink(root / "c3.work", root / "d4.linked");

    EXPECT_EQ(firefoxProfilesIn(root.path()),
              (std::vector<std::string>{root / "a1.default", root / "b2.default-esr", root / "c3.work", root / "d4.linked"}));
    EXPECT_TRUE(firefoxProfilesIn(root / "missing").empty());
}

TEST(FirefoxProfileRoots, XdgClassicSnapAndFlatpakWhenPresent) {
    TempFolder home;
    test::ScopedEnvironment environment;
    // A value inherited from the shell running the tests would move the first root away from
    // .config.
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
        // The folder below .config exists too, so this shows that an absolute value replaces it
        // rather than adding a root.
        EXPECT_EQ(firefoxProfileRoots(home.path()), std::vector<std::string>{config / "mozilla/firefox"});
    }
    {
        test::ScopedEnvironment relative;
        relative.set("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(firefoxProfileRoots(home.path()), std::vector<std::string>{home / ".config/mozilla/firefox"});
    }
}

// The classic path is a link to the XDG one, and the path that comes first in the search order is
// kept.
TEST(FirefoxProfileRoots, AFolderReachedTwiceCountsOnce) {
    TempFolder home;
    test::ScopedEnvironment environment;
    environment.unset("XDG_CONFIG_HOME");
    fs::create_directories(home / ".config/mozilla/firefox");
    fs::create_directories(home / ".mozilla");
    fs::create_directory_symlink(home / ".config/mozilla/firefox", home / ".mozilla/firefox");
    EXPECT_EQ(firefoxProfileRoots(home.path()), std::vector<std::string>{home / ".config/mozilla/firefox"});
}

// profiles.ini names the profiles (as Firefox on Windows keeps them): relative paths below the
// file's folder, absolute ones with IsRelative=0, in the file's order; a named folder without a
// profile, a repeated one and a section after a gap of a few numbers are handled.
TEST(FirefoxProfilesFromIni, TheFileNamesTheProfiles) {
    TempFolder firefox;
    TempFolder elsewhere;
    writeFile(firefox / "Profiles/a1.default-release/prefs.js", "");
    writeFile(elsewhere / "work/cert9.db", "");
    fs::create_directories(firefox / "Profiles/empty");
    writeFile(firefox / "Profiles/z9.late/times.json", "{}");
    // Profile2 has no marker file and Profile3 repeats Profile0, so both drop out; Profile6 is
    // reached although 4 and 5 are absent. The lines end in CRLF, and a carriage return left on a
    // path would name a folder that doesn't exist.
    writeFile(firefox / "profiles.ini",
              "[General]\r\nStartWithLastProfile=1\r\n\r\n"
              "[Profile0]\r\nName=default-release\r\nIsRelative=1\r\nPath=Profiles/a1.default-release\r\n\r\n"
              "[Profile1]\r\nName=work\r\nIsRelative=0\r\nPath=" + (elsewhere / "work") + "\r\n\r\n"
              "[Profile2]\r\nName=empty\r\nPath=Profiles/empty\r\n\r\n"
              "[Profile3]\r\nName=again\r\nIsRelative=1\r\nPath=Profiles/a1.default-release\r\n\r\n"
              "[Profile6]\r\nName=late\r\nIsRelative=1\r\nPath=Profiles/z9.late\r\n\r\n"
              "[Install308046B0AF4A39CB]\r\nDefault=Profiles/a1.default-release\r\n");
    EXPECT_EQ(firefoxProfilesFromIni(firefox.path()),
              (std::vector<std::string>{firefox / "Profiles/a1.default-release", elsewhere / "work",
                                        firefox / "Profiles/z9.late"}));
    EXPECT_TRUE(firefoxProfilesFromIni(elsewhere.path()).empty()) << "no profiles.ini";
}

}  // namespace
}  // namespace lumivane
