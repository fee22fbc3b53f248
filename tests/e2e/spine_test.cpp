// The agent as a page sees it: the real binary in a staged program folder, over HTTPS.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/commands.h"

using namespace lumivane::test;

TEST(Spine, TpmSessionAnswersInEveryRequestForm) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    const int token = agent.openSession("TPM");
    ASSERT_GT(token, 0);
    EXPECT_EQ(agent.exec(token, "GetVersion"), "||0||1.0.0.1||");
    EXPECT_EQ(agent.post(execParams(token, "GetAgentVersion")), "||0||1.0.0.1||");

    auto client = agent.client();
    // A text/plain body in query-string form, as a page sends it without a preflight.
    auto res = client->Post("/", "DLLToken=" + std::to_string(token) + "&ExecMethod=GenAuthenCode", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "||0||3006||");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

    res = client->Get("/VESK", {{"Origin", "http://localhost:3000/app"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");

    res = client->Options("/VESK", {{"Origin", "null"}, {"Access-Control-Request-Private-Network", "true"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Private-Network"), "true");

    for (const char* path : {"/VESK/", "/vesk", "/other"}) {
        res = client->Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << path;
    }
}

TEST(Spine, BadTextEndsOnlyThatRequest) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    auto client = agent.client();
    const auto res = client->Get("/VESK?DLLToken=1&ExecMethod=%C3%28");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->get_header_value("EXCEPTION_WHAT"), "bad conversion");
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    EXPECT_GT(agent.openSession("TPM"), 0);  // still serving
}

// The library's own refusals reach the page: without the header a page sees only "Failed to fetch".
TEST(Spine, LibraryErrorAnswersCarryTheAllowOrigin) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    auto client = agent.client();
    const httplib::Headers fromPage = {{"Origin", "http://localhost:3000/app"}};
    // A form body over the library's limit for form bodies (8 KiB).
    auto res = client->Post("/VESK", fromPage, "Param1=" + std::string(9000, 'a'), "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
    // A request line over 8 KiB: the library answers before it reads a header, so any page may read it.
    res = client->Get("/VESK?Param1=" + std::string(9000, 'a'), fromPage);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 414);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    // The 500 of a value that is not UTF-8 keeps its form and gains the header.
    res = client->Get("/VESK?DLLToken=1&ExecMethod=%C3%28", fromPage);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->get_header_value("EXCEPTION_WHAT"), "bad conversion");
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_GT(agent.openSession("TPM"), 0);  // still serving
}

TEST(Spine, HelpAndVersionPrintAndEndWithoutStarting) {
    const struct {
        std::vector<std::string> arguments;
        const char* output;
    } cases[] = {
        {{"--version"}, "lumivane45 1.0.0.1\n"},
        {{"--help"}, "usage: lumivane45 [NOTRAY]\n"},
        {{"NOTRAY", "-h"}, "usage: lumivane45 [NOTRAY]\n"},
        {{"--version", "--help"}, "usage: lumivane45 [NOTRAY]\n"},
    };
    StagedAgent agent;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::string output;
        EXPECT_EQ(agent.runToEnd(c.arguments, output), 0) << output;
        EXPECT_TRUE(output.starts_with(c.output)) << output;
    }
    // Nothing of a start happened: no settings written, no log, no lock held, no port taken.
    EXPECT_FALSE(std::filesystem::exists(agent.folder() + "/setting.ini"));
    EXPECT_EQ(agent.logText(), "");
    ASSERT_TRUE(agent.start()) << agent.output();
    // With the agent running, the options still answer at once: they never reach its lock.
    std::string output;
    EXPECT_EQ(agent.runToEnd({"--version"}, output), 0);
    EXPECT_EQ(output, "lumivane45 1.0.0.1\n");
    EXPECT_GT(agent.openSession("TPM"), 0);
}

TEST(Spine, TakenPortsMoveTheServiceOnAndAllThreeTakenEndTheStart) {
    const int port = freeLocalPort();  // its two successors are free and kept for this test too
    {
        PortHolder first(port), second(port + 1);
        StagedAgent agent;
        ASSERT_TRUE(agent.start(port)) << agent.output();
        EXPECT_EQ(agent.servicePort(), port + 2);
        EXPECT_GT(agent.openSession("TPM"), 0);
        EXPECT_EQ(agent.stop(), 0);
        EXPECT_NE(agent.logText().find("DEBUG - https 服務已經啟動, port = (int)" + std::to_string(port + 2)),
                  std::string::npos);
    }
    PortHolder a(port), b(port + 1), c(port + 2);
    StagedAgent agent;
    EXPECT_FALSE(agent.start(port));
    EXPECT_NE(agent.logText().find("ERROR - https 服務啟動失敗"), std::string::npos) << agent.logText();
}

TEST(Spine, MissingOrBrokenCredentialsEndTheStartWithTheirTexts) {
    struct Case {
        const char* file;
        bool remove;  // else: overwrite with garbage
        const char* logged;
    } cases[] = {
        {"localhost.key.der", true, "ERROR - 資源檔(IDR_LOCAL_KEY)不存在 !"},
        {"localhost.crt.der", true, "ERROR - 資源檔(IDR_LOCAL_CERT)不存在 !"},
        {"localhost.crt.der", false, "ERROR - https 服務啟動失敗"},
    };
    for (const auto& c : cases) {
        StagedAgent agent;
        const std::string path = agent.folder() + "/" + c.file;
        if (c.remove) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        } else {
            writeText(path, "garbage\n");
        }
        EXPECT_FALSE(agent.start()) << c.file;
        // The credentials are read before the log file is opened: their errors reach standard error.
        const std::string output = agent.output();
        EXPECT_NE(output.find(c.logged), std::string::npos) << c.file << "\n" << output;
        EXPECT_NE(agent.logText().find("ERROR - https 服務啟動失敗"), std::string::npos) << c.file;
    }
}

TEST(Spine, ShutdownStopsTheServiceAndEndsEverySession) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    ASSERT_GT(agent.openSession("TPM"), 0);
    ASSERT_GT(agent.openSession("TPM"), 0);
    EXPECT_EQ(agent.stop(), 0);
    const std::string log = agent.logText();
    EXPECT_NE(log.find("DEBUG - sslServer 服務已停止"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG - 所有子程式已經全部結束, 數量 = (int)2"), std::string::npos) << log;
    // The traffic of the session is in the file, and the setting file was written at first start.
    EXPECT_NE(log.find("-- PARAM InitDLL = TPM , length = 3 bytes"), std::string::npos);
    EXPECT_NE(readText(agent.folder() + "/setting.ini").find("ProductVersion=1.0.0.1"), std::string::npos);
}

TEST(Spine, SecondCopyInTheSameSessionSaysSoAndEndsAtOnce) {
    StagedAgent agent;
    ASSERT_TRUE(agent.start()) << agent.output();
    // Same runtime folder: the instance lock is taken.
    std::string output;
    EXPECT_EQ(agent.runToEnd({"NOTRAY"}, output), 0);
    const std::string line = "ERROR - another copy of lumivane45 already runs in this session (its lock is ";
    EXPECT_EQ(output.rfind(line, 0), 0u) << output;
    EXPECT_EQ(output.find("serving"), std::string::npos) << output;
    EXPECT_NE(agent.logText().find(line), std::string::npos) << "the log says so too";
    EXPECT_GT(agent.openSession("TPM"), 0);
}

namespace {

// The running agent has no Qt library mapped (its maps are read: OpenSSL's are there).
void expectNoQtLoaded(pid_t pid) {
    const std::string maps = readText("/proc/" + std::to_string(pid) + "/maps");
    ASSERT_NE(maps.find("libssl"), std::string::npos) << maps.substr(0, 500);
    EXPECT_EQ(maps.find("libQt6"), std::string::npos);
}

}  // namespace

// A headless start never loads Qt; a start on a desktop whose shell module is missing says why and
// serves headless. (On a desktop with the module the shell runs: the desktop tests cover that.)
TEST(Spine, HeadlessStartsLoadNoQtAndAMissingDesktopShellLeavesTheAgentHeadless) {
    {
        StagedAgent agent;
        ASSERT_TRUE(agent.start()) << agent.output();
        EXPECT_EQ(agent.get({}), "");
        expectNoQtLoaded(agent.pid());
    }
    AgentOptions options;
    options.environment["DISPLAY"] = ":lumivane-test-no-such-display";
    StagedAgent agent(options);
    const std::string module = agent.folder() + "/lumivane45-desktop.so";
    const bool builtWithShell = std::filesystem::exists(module);
    std::filesystem::remove(module);
    ASSERT_TRUE(agent.start(0, {})) << agent.output();
    EXPECT_EQ(agent.get({}), "");
    expectNoQtLoaded(agent.pid());
    EXPECT_EQ(agent.output().find("The desktop shell cannot be loaded") != std::string::npos, builtWithShell)
        << agent.output();
}
