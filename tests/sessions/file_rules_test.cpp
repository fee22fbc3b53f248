// The rules for the files a page names, on a temporary home and program folder: what is read
// must be a regular file, what is written stays out of the agent's folders and the home's hidden
// ones, however the path reaches them (links, "..", /proc/self/cwd); and a refused path gets one
// answer, whatever is on disk there.
#include "sessions/file_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/agent_process.h"
#include "support/card_pkcs11_sessions.h"
#include "support/commands.h"
#include "support/scoped_environment.h"

namespace lumivane {
namespace {

// The content does not matter, only that a regular file exists; the temporary stream closes it
// before the function returns.
void writeFile(const std::string& path) { std::ofstream(path) << "x"; }

// Lays out a home with hidden and plain entries, a program folder, a settings folder and a neutral
// "out" folder, plus a pipe and two links that reach some of them by another name.
class FileRules : public ::testing::Test {
protected:
    FileRules() {
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/.ssh").c_str(), 0700);
        writeFile(home + "/.ssh/id_rsa");
        writeFile(home + "/.bashrc");
        ::mkdir((home + "/docs").c_str(), 0700);
        writeFile(home + "/docs/plain.txt");
        ::mkdir(program.c_str(), 0700);
        ::mkdir((program + "/sub").c_str(), 0700);
        writeFile(program + "/install.ini");
        ::mkdir(settings.c_str(), 0700);
        ::mkdir((settings + "/lumivane").c_str(), 0700);
        ::mkdir((temp / "out").c_str(), 0700);
        writeFile(temp / "out/file.bin");
        ::mkfifo((temp / "fifo").c_str(), 0600);
        ::symlink((home + "/.ssh").c_str(), (temp / "to-ssh").c_str());
        ::symlink((temp / "out/file.bin").c_str(), (temp / "to-file").c_str());
        // Set before ofAgent(), which is passed just the program folder: the home and settings
        // folders can reach the rules only through these variables.
        env.set("HOME", home);
        env.set("XDG_CONFIG_HOME", settings);
        // Cleared so that the documents folder of whoever runs the tests plays no part.
        env.unset("XDG_DOCUMENTS_DIR");
        places = ProtectedPlaces::ofAgent(program, "");
    }

    // Declared first because the paths below are built from it.
    test::TempFolder temp;
    const std::string home = temp / "home";
    const std::string program = temp / "program";
    const std::string settings = temp / "xdg";
    test::ScopedEnvironment env;
    ProtectedPlaces places;
};

TEST_F(FileRules, WhatIsReadIsARegularFile) {
    const struct {
        std::string path;
        PathRule rule;
    } cases[] = {
        {"/dev/zero", PathRule::notRegularFile},
        {temp / "fifo", PathRule::notRegularFile},
        {temp / "out", PathRule::notRegularFile},
        {temp / "missing", PathRule::notRegularFile},
        {temp / "missing/deeper", PathRule::notRegularFile},
        {temp / "out/file.bin", PathRule::allowed},
        {temp / "to-file", PathRule::allowed},  // a link to a regular file is followed
        {temp / "out/../out/file.bin", PathRule::allowed},
    };
    // A missing file gets the same rule as a pipe or a folder, so the result does not tell whether
    // anything exists at the path.
    for (const auto& c : cases) EXPECT_EQ(checkReadPath(c.path), c.rule) << c.path;
}

TEST_F(FileRules, WhatIsWrittenStaysOutOfTheAgentsFoldersAndTheHomesHiddenOnes) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The /proc/self/cwd rows and the bare "install.ini" mean the program folder only while it is
    // the working directory. That is a setting of the whole process, hence the way back at the
    // end.
    ASSERT_EQ(::chdir(program.c_str()), 0);
    const struct {
        std::string path;
        PathRule rule;
    } cases[] = {
        {home + "/.ssh/authorized_keys", PathRule::hiddenInHome},
        {home + "/.ssh/id_rsa", PathRule::hiddenInHome},
        {temp / "to-ssh/authorized_keys", PathRule::hiddenInHome},
        {temp / "to-ssh/id_rsa", PathRule::hiddenInHome},
        {home + "/.bashrc", PathRule::hiddenInHome},
        {home + "/.profile", PathRule::hiddenInHome},
        {home + "/docs/../.bashrc", PathRule::hiddenInHome},
        {program + "/install.ini", PathRule::agentFolder},
        {program + "/new.ini", PathRule::agentFolder},
        {"/proc/self/cwd/install.ini", PathRule::agentFolder},
        {"/proc/self/cwd/new.ini", PathRule::agentFolder},
        {"install.ini", PathRule::agentFolder},  // relative to the agent's own folder
        {program + "/sub/../install.ini", PathRule::agentFolder},
        {temp / "out/../program/install.ini", PathRule::agentFolder},
        {settings + "/lumivane/sites.ini", PathRule::agentFolder},
        {temp / "missing/new.pfx", PathRule::unresolved},
        {temp / "out", PathRule::notRegularFile},
        {"/dev/null", PathRule::notRegularFile},
        {home + "/docs/new.pfx", PathRule::allowed},
        {home + "/docs/plain.txt", PathRule::allowed},
        {temp / "out/new.pfx", PathRule::allowed},
    };
    // Existing and new names in a protected folder get the same rule, as id_rsa and
    // authorized_keys do. Elsewhere a new file needs an existing parent: docs/new.pfx is allowed,
    // missing/new.pfx is unresolved. EXPECT, unlike ASSERT, goes on after a mismatch, so the
    // working directory is still restored.
    for (const auto& c : cases) EXPECT_EQ(checkWritePath(c.path, places), c.rule) << c.path;
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(FileRules, FoldersWrittenIntoAndFileNamesWrittenLater) {
    EXPECT_EQ(checkWriteFolder(home + "/.ssh", places), PathRule::hiddenInHome);
    EXPECT_EQ(checkWriteFolder(temp / "to-ssh", places), PathRule::hiddenInHome);
    EXPECT_EQ(checkWriteFolder(program, places), PathRule::agentFolder);
    EXPECT_EQ(checkWriteFolder(program + "/sub", places), PathRule::agentFolder);
    EXPECT_EQ(checkWriteFolder(temp / "nowhere", places), PathRule::unresolved);
    // The home itself may be written into, although a hidden name in it may not; names chosen
    // later are therefore held to checkPlainName() as well.
    EXPECT_EQ(checkWriteFolder(home, places), PathRule::allowed);
    EXPECT_EQ(checkWriteFolder(temp / "out", places), PathRule::allowed);

    EXPECT_EQ(checkPlainName(u".bashrc"), PathRule::notPlainName);
    EXPECT_EQ(checkPlainName(u"../x.pfx"), PathRule::notPlainName);
    EXPECT_EQ(checkPlainName(u"a/b.pfx"), PathRule::notPlainName);
    EXPECT_EQ(checkPlainName(u"a\\b.pfx"), PathRule::notPlainName);
    EXPECT_EQ(checkPlainName(u"alice.pfx"), PathRule::allowed);
    // An empty name passes, as it names no file.
    EXPECT_EQ(checkPlainName(u""), PathRule::allowed);
}

// The parameters a row's marks name, as the component gets them: up to the first NUL, inside
// the row's folder parameter, with the documents marker taken for the documents folder.
TEST_F(FileRules, RowParametersAsTheComponentTakesThem) {
    // The first element of params is Param1, so the marks' numbers count from one.
    const auto check = [&](const Effects& effects, std::vector<std::u16string> params) {
        return checkRowPaths(effects, test::componentCommand(u"M", std::move(params)), places);
    };
    const Effects writesP2{.writes = fileParam(2)};
    std::u16string bashrcThenNul = utf8ToUtf16(home + "/.bashrc");
    // Appended as a character, since a literal holding just a NUL would add nothing. Judged whole,
    // the string would seem to end in the allowed out/x; cut at the NUL, it is .bashrc.
    bashrcThenNul += u'\0';
    bashrcThenNul += utf8ToUtf16(temp / "out/x");
    auto refusal = check(writesP2, {u"", bashrcThenNul});
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->rule, PathRule::hiddenInHome);
    EXPECT_EQ(refusal->param, 2u);
    EXPECT_FALSE(check(writesP2, {u"", utf8ToUtf16(temp / "out/x")}));
    EXPECT_FALSE(check(writesP2, {u"", u""}));  // no file named: the component's own refusal

    std::u16string loneSurrogate = utf8ToUtf16(temp / "out/");
    // Half of a surrogate pair has no UTF-8 form, so the text cannot be turned into a path to
    // check.
    loneSurrogate += char16_t{0xD800};
    EXPECT_EQ(check(writesP2, {u"", loneSurrogate})->rule, PathRule::unresolved);

    // Param1 is looked up inside the folder of Param2: "fifo" becomes the pipe in the temporary
    // folder. An absolute Param1 stands by itself, as the third check shows, where joining the two
    // would name no file.
    const Effects readsInFolder{.reads = fileParam(1), .folder = 2};
    EXPECT_EQ(check(readsInFolder, {u"fifo", utf8ToUtf16(temp.path())})->rule, PathRule::notRegularFile);
    EXPECT_FALSE(check(readsInFolder, {u"file.bin", utf8ToUtf16(temp / "out")}));
    EXPECT_FALSE(check(readsInFolder, {utf8ToUtf16(temp / "out/file.bin"), utf8ToUtf16(temp.path())}));

    const Effects writesIntoP2{.writesInto = fileParam(2)};
    ::mkdir((home + "/.hidden-docs").c_str(), 0700);
    ::mkdir((home + "/.hidden-docs/TCHLOG").c_str(), 0700);
    env.set("XDG_DOCUMENTS_DIR", home + "/.hidden-docs");
    EXPECT_EQ(check(writesIntoP2, {u"", u"x/VESKPALULumivane"})->rule, PathRule::hiddenInHome);
    // The same parameter is now allowed though places was not rebuilt, so the documents folder is
    // looked up at each check.
    env.set("XDG_DOCUMENTS_DIR", temp.path());
    ::mkdir((temp / "TCHLOG").c_str(), 0700);
    EXPECT_FALSE(check(writesIntoP2, {u"", u"x/VESKPALULumivane"}));

    // A parameter marked this way is judged as a bare name, not resolved as a path.
    const Effects namesP1{.namesFile = fileParam(1)};
    EXPECT_EQ(check(namesP1, {u".bashrc"})->rule, PathRule::notPlainName);
    EXPECT_FALSE(check(namesP1, {u"alice.pfx"}));
}

// Through the session layer: a refused path is never handed to the component, and the answer
// is the row's failed form, the same for every refused path; an allowed one reaches it.
TEST(FileRulesInSessions, RefusedPathsNeverReachTheComponent) {
    test::FixtureSessions f(LUMIVANE_FIXTURE_DIR);
    const int32_t token = f.open("PKCS11");
    ASSERT_GT(token, 0);
    test::TempFolder files;
    ::mkfifo((files / "fifo").c_str(), 0600);
    ::mkdir((files / "folder").c_str(), 0700);
    writeFile(files / "plain.bin");
    // Discards the calls made while opening the session, so that the checks below see those of the
    // runs alone.
    f.takeCalls();
    for (const std::string method : {"HashFile", "SignPKCS7ByFile", "SignPKCS1ByFile", "SignPKCS7ByBigFile"}) {
        for (const std::string& path : {std::string("/dev/zero"), files / "fifo", files / "folder", files / "missing"}) {
            // Emptied for each path, so the message found below belongs to this run and not to the
            // one before.
            f.sink.clear();
            EXPECT_EQ(f.run(token, method, {path, "2"}), "||-1||-1||") << method << " " << path;
            // The log gives the reason, which the answer to the page keeps back.
            EXPECT_TRUE(f.sink.contains("拒絕執行 " + method + ": Param1 不是一般檔案")) << method;
        }
        EXPECT_EQ(f.takeCalls(), std::vector<std::string>{}) << method;
        EXPECT_EQ(f.run(token, method, {files / "plain.bin", "2"}), "||0||7||") << method;
        // Taking the calls also empties the record, which the next method's check for no calls
        // relies on.
        EXPECT_EQ(f.takeCalls().size(), 1u) << method;
    }
}

}  // namespace
}  // namespace lumivane
