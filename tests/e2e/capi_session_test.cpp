// CAPI sessions end to end beyond the method table: the server-authentication report, a
// component text that has no UTF-8 form, the documents-folder fallback, a library that lacks
// exports, and libraries that cannot be loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "capi_e2e.h"
#include "support/commands.h"

namespace lumivane {
namespace {

using test::CapiAgent;
using test::StagedAgent;
namespace fs = std::filesystem;

const std::vector<std::string> kNoCalls;

int32_t numberOf(const std::string& answer) {
    std::smatch match;
    static const std::regex number(R"(^\|\|0\|\|(-?[0-9]+)\|\|$)");
    return std::regex_match(answer, match, number) ? std::stoi(match[1]) : INT32_MIN;
}

TEST(CapiSessionTest, ServerAuthOutcomeIsHandedToTheComponent) {
    CapiAgent agent({});
    ASSERT_TRUE(agent.ready()) << agent.problem();
    agent.newCalls();

    const std::string challenge = agent.exec("GetServerAuth");
    EXPECT_EQ(challenge.rfind("||0||", 0), 0u) << challenge;
    EXPECT_EQ(agent.newCalls(), kNoCalls) << "the challenge is the agent's, not the component's";

    const int32_t verified = numberOf(agent.exec("VerifyServerResponse", {"not the response"}));
    ASSERT_NE(verified, INT32_MIN);
    EXPECT_EQ(agent.newCalls(),
              (std::vector<std::string>{"SetErrorCode(" + std::to_string(verified) + ")", "SetCapiErrorCode(0)"}));

    EXPECT_EQ(agent.exec("CheckAuthenResponse", {"x"}), "||0||3003||");
    EXPECT_EQ(agent.newCalls(), (std::vector<std::string>{"SetErrorCode(3003)", "SetCapiErrorCode(0)"}));
}

// A lone surrogate (U+D800 written as three bytes) from the component ends that request with
// the 500 answer; the agent goes on serving. The documents folder falls back to ~/Documents.
TEST(CapiSessionTest, UnconvertibleTextEndsOnlyThatRequest) {
    CapiAgent agent({{"LUMIVANE_FIXTURE_TEXT_GetOSName", "ab\xED\xA0\x80"}, {"XDG_DOCUMENTS_DIR", ""}});
    ASSERT_TRUE(agent.ready()) << agent.problem();

    auto client = agent.staged().client();
    const auto res = client->Get(
        "/VESK", test::execParams(agent.token(), "GetOSName"),
        httplib::Headers{});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->get_header_value("EXCEPTION_WHAT"), "bad conversion");

    // The folder that a PFX is written into must be there (the agent checks where it is).
    std::filesystem::create_directories(agent.staged().home() + "/Documents/TCHLOG");
    EXPECT_EQ(agent.exec("ExportPfxFromIE", {"CN=a", "VESKPALULumivane", "pw", "1", "2"}), "||0||0||");
    EXPECT_EQ(agent.newCalls().back(), "ExportPfxFromIE(\"CN=a\", \"" + agent.staged().home() +
                                           "/Documents/TCHLOG\", \"pw\", 1, 2)");
}

struct MissingCase {
    std::string method;
    std::vector<std::string> params;
    std::string answer;
    std::vector<std::string> calls;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.method; }

// The variant library lacks GetErrorCode, GetErrorMsg, GetCertKeyUsage, GetCertSubject,
// HashFile, SelectSignerExOrder, SetErrorCode and SetCapiErrorCode: code 0 (the module is
// loaded) with -1 or an empty text, and the component is not called.
const std::vector<MissingCase> kMissing = {
    {"GetErrorCode", {}, "||0||-1||", {}},
    {"getErrorMsg", {}, "||0||||", {}},
    {"GetCertKeyUsage", {}, "||0||-1||", {}},
    {"GetCertSubject", {}, "||0||||", {}},
    // A regular file that every system has: the agent refuses other paths before any call.
    {"HashFile", {"/etc/passwd", "1"}, "||0||||", {}},
    {"SelectSignerExOrder", {""}, "||0||-1||", {}},
    {"SelectSignerExOrder", {"12"}, "||0||-1||", {}},
    {"SignPKCS7ByBigFile", {"/etc/passwd", "1", "3"}, "||0||SignPkcs7Hashed(\"\", 3)||", {"SignPkcs7Hashed(\"\", 3)"}},
    {"VerifyServerResponse", {"x"}, "", {}},
    {"GetCertB64", {}, "||0||GetCertB64()||", {"GetCertB64()"}},
};

class CapiMissingExportTest : public ::testing::TestWithParam<MissingCase> {
protected:
    static void SetUpTestSuite() {
        agent = new CapiAgent({}, [](const StagedAgent& staged) {
            fs::copy_file(std::string(LUMIVANE_MISSING_FIXTURE_DIR) + "/VESKCapiATL.dll",
                          staged.folder() + "/VESKCapiATL.dll", fs::copy_options::overwrite_existing);
        });
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    static CapiAgent* agent;
};

CapiAgent* CapiMissingExportTest::agent = nullptr;

TEST_P(CapiMissingExportTest, AnswersWithoutCallingTheComponent) {
    ASSERT_TRUE(agent->ready()) << agent->problem();
    agent->newCalls();
    const MissingCase& c = GetParam();
    const std::string answer = agent->exec(c.method, c.params);
    if (!c.answer.empty()) {
        EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(agent->newCalls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Table, CapiMissingExportTest, ::testing::ValuesIn(kMissing));

struct LoadFailureCase {
    const char* what;
    void (*prepare)(const StagedAgent&);
    const char* loaderText;  // part of the loader's reason, logged with the path
};

void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.what; }

std::string capiPath(const StagedAgent& staged) { return staged.folder() + "/VESKCapiATL.dll"; }

void removeLibrary(const StagedAgent& staged) { fs::remove(capiPath(staged)); }
void replaceWithText(const StagedAgent& staged) { test::writeText(capiPath(staged), "MZ not an ELF library\n"); }
// The fixture with the ELF machine field of another processor (AArch64).
void replaceWithOtherProcessor(const StagedAgent& staged) {
    std::string bytes = test::readText(capiPath(staged));
    bytes[18] = static_cast<char>(183);
    bytes[19] = 0;
    test::writeText(capiPath(staged), bytes);
}

class CapiLoadFailureTest : public ::testing::TestWithParam<LoadFailureCase> {};

TEST_P(CapiLoadFailureTest, AnswersTheLoadFailureAndLogsWhy) {
    CapiAgent agent({}, GetParam().prepare);
    EXPECT_FALSE(agent.ready());
    EXPECT_EQ(agent.initAnswer(), "||-1||中介程式 CAPI DLL 載入失敗||");
    const std::string log = agent.staged().logText();
    EXPECT_NE(log.find("中介程式 CAPI DLL 載入失敗"), std::string::npos) << log;
    EXPECT_NE(log.find(capiPath(agent.staged()) + ": "), std::string::npos) << log;
    EXPECT_NE(log.find(GetParam().loaderText), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, CapiLoadFailureTest,
                         ::testing::Values(LoadFailureCase{"missing", removeLibrary, "no such file"},
                                           LoadFailureCase{"not_a_library", replaceWithText, "invalid ELF header"},
                                           LoadFailureCase{"other_processor", replaceWithOtherProcessor,
                                                           "cannot open shared object file"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace lumivane
