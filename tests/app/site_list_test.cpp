// The user's list of answered sites: which texts count as origins, the file's lines, and a change
// made by another program seen at the next look.
#include "app/site_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/files.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

TEST(SiteList, OnlySerialisedOriginsAreOrigins) {
    // Besides a scheme and a host, the text must be free of characters with a meaning in the list
    // file: a newline, an equals sign or a semicolon is refused, as are blanks and paths.
    const struct {
        const char* text;
        bool origin;
    } cases[] = {
        {"https://bank.example", true},
        {"http://127.0.0.1:8000", true},
        {"http://[::1]:8080", true},
        {"chrome-extension://abcdef", true},
        {"null", false},
        {"", false},
        {"https://", false},
        {"bank.example", false},
        {"HTTPS://bank.example", false},
        {"https://bank.example/path", false},
        {"https://bank.example\n[Sites]", false},
        {"https://bank.example=allow", false},
        {"https://a b", false},
        {"https://bank.example;", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isWellFormedOrigin(c.text), c.origin) << c.text;
}

TEST(SiteList, FileLinesOfOtherFormsAndLaterRepeatsAreHandled) {
    const std::string text =
        "; comment\n"
        "https://ignored.example=allow\n"  // before the section
        "[Sites]\n"
        "https://a.example=allow\r\n"
        "  https://b.example = deny  \n"
        "https://c.example=maybe\n"
        "not an origin=allow\n"
        "https://a.example=deny\n"
        "[Other]\n"
        "https://d.example=allow\n";
    // The repeated a.example takes its last standing and its last place, so it follows b.example.
    // Blanks and the CR are trimmed; the unknown word maybe, the text that is no origin, and lines
    // outside the Sites section are dropped.
    const std::vector<SiteEntry> expected = {{"https://b.example", SiteStanding::denied},
                                             {"https://a.example", SiteStanding::denied}};
    EXPECT_EQ(parseSiteList(text), expected);
    // Formatting and parsing again must keep both order and standings.
    EXPECT_EQ(parseSiteList(formatSiteList(expected)), expected);
}

TEST(SiteList, RemembersForgetsAndSeesChangesOfOtherPrograms) {
    test::TempFolder temp;
    const std::string path = temp / "config/lumivane/sites.ini";
    SiteList mine(path);
    // No file exists yet, which reads as unknown rather than as an error.
    EXPECT_EQ(mine.standing("https://a.example"), SiteStanding::unknown);
    ASSERT_TRUE(mine.set("https://a.example", SiteStanding::allowed));
    // Refused before it can be stored: the second text below would otherwise add a section line to
    // the file.
    EXPECT_FALSE(mine.set("null", SiteStanding::allowed));
    EXPECT_FALSE(mine.set("https://x.example\n[Sites]", SiteStanding::allowed));

    // Another program (lumivane-admin, a second agent) changes the file.
    SiteList theirs(path);
    EXPECT_EQ(theirs.standing("https://a.example"), SiteStanding::allowed);
    ASSERT_TRUE(theirs.set("https://b.example", SiteStanding::denied));
    // Setting unknown removes the entry instead of storing a third standing, so only b.example is
    // left below.
    ASSERT_TRUE(theirs.set("https://a.example", SiteStanding::unknown));
    // No reload is called: the first object, which itself stored allowed, must notice the other's
    // write at this lookup.
    EXPECT_EQ(mine.standing("https://a.example"), SiteStanding::unknown);
    EXPECT_EQ(mine.standing("https://b.example"), SiteStanding::denied);
    const std::vector<SiteEntry> expected = {{"https://b.example", SiteStanding::denied}};
    EXPECT_EQ(mine.entries(), expected);

    // Reads the file itself, so that the result does not rest on what either object holds in
    // memory.
    const std::optional<std::string> written = readWholeFile(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(parseSiteList(*written), expected);
}

}  // namespace
}  // namespace lumivane
