// The paths a page names, against the staged agent with the fixture libraries (which log every
// call): a refused path never reaches the component, and its answer is the same whether the file
// is there or not; an allowed one reaches it unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "capi_e2e.h"
#include "card_pkcs11_agent.h"

namespace lumivane {
namespace {

using test::CapiAgent;
using test::TempFolder;

void writeFile(const std::string& path) { std::ofstream(path) << "present"; }

TEST(FileRulesOverHttps, CapiRowsNeverHandARefusedPathToTheComponent) {
    CapiAgent agent(test::FixtureScript{{"LUMIVANE_FIXTURE_RESULT", "0"}});
    ASSERT_TRUE(agent.ready()) << agent.problem();
    const std::string home = agent.staged().home();
    const std::string program = agent.staged().folder();
    std::filesystem::create_directories(home + "/.ssh");
    writeFile(home + "/.ssh/authorized_keys");
    writeFile(home + "/.bashrc");
    TempFolder files;
    writeFile(files / "plain.bin");
    ::mkfifo((files / "fifo").c_str(), 0600);
    std::filesystem::create_symlink(home + "/.ssh", files / "to-ssh");
    const std::string programName = std::filesystem::path(program).filename().string();

    // Pairs of paths in one refused place: the first is there, the second is not.
    const std::vector<std::pair<std::string, std::string>> refusedWrites = {
        {home + "/.ssh/authorized_keys", home + "/.ssh/authorized_keys2"},
        {files / "to-ssh/authorized_keys", files / "to-ssh/authorized_keys2"},
        {home + "/.bashrc", home + "/.bash_login"},
        {program + "/install.ini", program + "/other.ini"},
        {program + "/../" + programName + "/install.ini", program + "/../" + programName + "/other.ini"},
    };
    const auto writers = [](const std::string& path) {
        return std::vector<std::pair<std::string, std::vector<std::string>>>{
            {"CAPI_ExportPKCS12", {"CN=a", "0", "0", "pw", path, ""}},
            {"ChangePfxPasswd", {"/etc/passwd", "old", "new", path, "0"}},
        };
    };
    agent.newCalls();
    for (const auto& [present, missing] : refusedWrites) {
        const auto a = writers(present), b = writers(missing);
        for (size_t i = 0; i < a.size(); ++i) {
            const std::string answer = agent.exec(a[i].first, a[i].second);
            EXPECT_EQ(answer, "||-1||-1||") << a[i].first << " " << present;
            EXPECT_EQ(agent.exec(b[i].first, b[i].second), answer) << b[i].first << " " << missing;
        }
    }
    // A folder written into, and the plain name written there later.
    EXPECT_EQ(agent.exec("ExportPfxFromIE", {"CN=a", home + "/.ssh", "pw", "0", "0"}), "||-1||-1||");
    EXPECT_EQ(agent.exec("ExportPfxFromIE", {"CN=a", program, "pw", "0", "0"}), "||-1||-1||");
    EXPECT_EQ(agent.exec("SetDefaultPfxFileName", {".bashrc"}), "||-1||-1||");
    // What is read must be a regular file: a device, a FIFO, a folder and nothing answer alike.
    for (const std::string& path : {std::string("/dev/zero"), files / "fifo", files.path(), files / "missing"}) {
        EXPECT_EQ(agent.exec("HashFile", {path, "2"}), "||-1||||") << path;
        EXPECT_EQ(agent.exec("CheckPfxFile", {path, "pw"}), "||-1||||") << path;
        EXPECT_EQ(agent.exec("ImportPfxToIE", {path, "pw", "", "0", "0"}), "||-1||-1||") << path;
    }
    EXPECT_EQ(agent.newCalls(), std::vector<std::string>{}) << "the component was called";
    EXPECT_NE(agent.staged().logText().find("拒絕執行 CAPI_ExportPKCS12: Param5"), std::string::npos);

    // Allowed paths reach the component as the page sent them.
    EXPECT_EQ(agent.exec("CAPI_ExportPKCS12", {"CN=a", "0", "0", "pw", files / "new.pfx", ""}), "||0||0||");
    EXPECT_EQ(agent.exec("ExportPfxFromIE", {"CN=a", files.path(), "pw", "0", "0"}), "||0||0||");
    EXPECT_EQ(agent.exec("SetDefaultPfxFileName", {"alice.pfx"}), "||0||0||");
    agent.exec("HashFile", {files / "plain.bin", "2"});
    EXPECT_EQ(agent.newCalls(),
              (std::vector<std::string>{"CAPI_ExportPKCS12(\"CN=a\", 0, 0, \"pw\", \"" + files / "new.pfx" + "\", \"\")",
                                        "ExportPfxFromIE(\"CN=a\", \"" + files.path() + "\", \"pw\", 0, 0)",
                                        "SetDefaultPfxFileName(\"alice.pfx\")",
                                        "HashFile(\"" + files / "plain.bin" + "\", 2)"}));
}

TEST(FileRulesOverHttps, Pkcs11FileRowsReadOnlyRegularFiles) {
    test::FixtureAgent f;
    ASSERT_TRUE(f.agent().start()) << f.agent().output();
    const int token = f.agent().openSession("PKCS11");
    ASSERT_GT(token, 0);
    TempFolder files;
    writeFile(files / "plain.bin");
    ::mkfifo((files / "fifo").c_str(), 0600);
    f.takeCalls();
    for (const std::string method : {"HashFile", "SignPKCS7ByFile", "SignPKCS7ByBigFile", "SignPKCS1ByFile"}) {
        for (const std::string& path : {std::string("/dev/zero"), files / "fifo", files.path(), files / "missing"}) {
            EXPECT_EQ(f.agent().exec(token, method, {path, "2"}), "||-1||-1||") << method << " " << path;
        }
        EXPECT_EQ(f.takeCalls(), std::vector<std::string>{}) << method;
        EXPECT_EQ(f.agent().exec(token, method, {files / "plain.bin", "2"}), "||0||7||") << method;
        EXPECT_EQ(f.takeCalls().size(), 1u) << method;
    }
}

}  // namespace
}  // namespace lumivane
