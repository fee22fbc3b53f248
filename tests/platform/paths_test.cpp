// Where the documents folder is: the environment, then the user-dirs.dirs file that
// xdg-user-dirs keeps in the user's configuration folder, then ~/Documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/paths.h"
#include "support/agent_process.h"
#include "support/scoped_environment.h"

namespace lumivane {
namespace {

// The rows share one home but each has a configuration folder of its own, so no row can read the
// file of the one before. The folders named in the files are not created, so a path is expected
// whether or not it exists.
TEST(DocumentsFolder, FollowsTheUserDirsFile) {
    test::TempFolder home;
    const struct {
        const char* label;
        std::optional<std::string> file;  // user-dirs.dirs in ~/.config; none: no file
        // An empty string stands for the home folder itself, which is what "$HOME/" comes to once
        // its final slash is dropped.
        std::string expected;             // under HOME unless absolute
    } cases[] = {
        {"a Chinese desktop", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOCUMENTS_DIR=\"$HOME/文件\"\n", "文件"},
        {"as xdg-user-dirs writes it, comments and all",
         "# This file is written by xdg-user-dirs-update\n# XDG_DOCUMENTS_DIR=\"$HOME/commented\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n  XDG_DOCUMENTS_DIR = \"$HOME/My \\\"Docs\\\"\"\n",
         "My \"Docs\""},
        {"an absolute path", "XDG_DOCUMENTS_DIR=\"/srv/documents\"\n", "/srv/documents"},
        {"the home folder itself", "XDG_DOCUMENTS_DIR=\"$HOME/\"", ""},
        {"the last line wins", "XDG_DOCUMENTS_DIR=\"$HOME/first\"\nXDG_DOCUMENTS_DIR=\"$HOME/second\"", "second"},
        {"a relative path is no folder", "XDG_DOCUMENTS_DIR=\"docs\"\n", "Documents"},
        {"another variable is no folder", "XDG_DOCUMENTS_DIR=\"$HOMEDIR/docs\"\n", "Documents"},
        {"an unclosed quote", "XDG_DOCUMENTS_DIR=\"$HOME/docs\n", "Documents"},
        {"a longer key", "XDG_DOCUMENTS_DIRS=\"$HOME/docs\"\n", "Documents"},
        {"no line for documents", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "Documents"},
        {"no file", std::nullopt, "Documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempFolder configHome;
        test::ScopedEnvironment environment;
        environment.set("HOME", home.path());
        // A value set here would win over the file and hide what the row tests.
        environment.unset("XDG_DOCUMENTS_DIR");
        environment.set("XDG_CONFIG_HOME", configHome.path());
        if (c.file) test::writeText(configHome / "user-dirs.dirs", *c.file);
        // "文件" becomes that folder under the temporary home, while "/srv/documents" is compared as
        // it is.
        const std::string expected = c.expected.starts_with('/') ? c.expected
                                     : c.expected.empty()        ? home.path()
                                                                 : home / c.expected;
        EXPECT_EQ(documentsFolder(), expected);
    }
}

// One environment is taken through the sources from the weakest to the strongest, each step
// leaving the earlier ones in place, so every change of answer shows which source wins.
TEST(DocumentsFolder, TheEnvironmentComesFirstAndTheConfigFolderDefaultsToDotConfig) {
    test::TempFolder home;
    test::ScopedEnvironment environment;
    environment.set("HOME", home.path());
    environment.unset("XDG_CONFIG_HOME");
    environment.unset("XDG_DOCUMENTS_DIR");
    EXPECT_EQ(documentsFolder(), home / "Documents");

    ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
    test::writeText(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文件\"\n");
    // The answer differs from the call just before in the same process, so the file has to be
    // looked up on each call and not remembered.
    EXPECT_EQ(documentsFolder(), home / "文件");

    // The user-dirs file is still there and still names a folder, so this shows the variable
    // taking precedence.
    environment.set("XDG_DOCUMENTS_DIR", "/elsewhere/docs");
    EXPECT_EQ(documentsFolder(), "/elsewhere/docs");
    environment.set("XDG_DOCUMENTS_DIR", "");
    EXPECT_EQ(documentsFolder(), home / "文件") << "an empty variable counts as none";
}

// A component list names the agent's own file by this name: on Linux the program has no suffix.
TEST(ProgramFileName, IsTheNameItself) {
    // A dot in the name is not treated as the start of a suffix to be replaced or removed.
    EXPECT_EQ(programFileName("lumivane45"), "lumivane45");
    EXPECT_EQ(programFileName("tool.sh"), "tool.sh");
}

}  // namespace
}  // namespace lumivane
