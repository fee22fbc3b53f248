// The project's own CAPI component in a staged agent, over HTTPS: a throw-away NSS database made
// with certutil (the store the browser uses for client certificates), a PFX made with OpenSSL
// imported through the agent's CAPI session, chosen as signer by its subject, a PKCS#7 signature
// checked by openssl cms -verify against the test CA (not by the component), and the certificate
// with its key then listed by certutil in that database.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "component_e2e.h"
#include "platform/profile.h"
#include "support/agent_process.h"

namespace lumivane::test {
namespace {

TEST(CapiComponentOverHttps, ImportsAPfxIntoTheNssStoreSignsWithItAndTheBrowserStoreListsIt) {
    if (!componentBuilt("VESKCapiATL.dll"))
        GTEST_SKIP() << "the CAPI component library is not built in components/";
    StoreMaterial material;
    if (!material.skipReason().empty()) GTEST_SKIP() << material.skipReason();
    ASSERT_TRUE(material.made()) << material.output();

    AgentOptions options;
    options.stageOptions = {"--components", "--fixtures", "--capi-store", material.store()};
    // NSS's runtime (NSPR) keeps a few bytes for the process once its software token was loaded.
    options.environment["LSAN_OPTIONS"] =
        "suppressions=" + std::string(LUMIVANE_SOURCE_DIR) + "/tests/libraries/capi/nss_leaks.supp";
    StagedAgent agent(options);
    EXPECT_EQ(getProfileString(agent.folder() + "/install.ini", "CapiComponent", "store", "", 4096),
              material.store());
    ASSERT_TRUE(agent.start()) << agent.output();
    const int session = agent.openSession("CAPI");
    ASSERT_GT(session, 0) << agent.logText();
    EXPECT_EQ(agent.exec(session, "GetIECertCount"), "||0||0||");

    // Bad input is an error of the component with its message; the store stays as it was and the
    // agent serves on.
    struct Refusal {
        const char* what;
        std::vector<std::string> params;
        bool byAgent;  // what is no regular file never reaches the component
    };
    const std::vector<Refusal> refusals = {
        {"wrong password", {material.pfx(), "not the password", "", "0", "0"}, false},
        {"no such file", {material.path("missing.pfx"), kPassword, "", "0", "0"}, true},
        {"a folder", {material.database(), kPassword, "", "0", "0"}, true},
        {"not a PFX", {material.ca(), kPassword, "", "0", "0"}, false},
    };
    for (const auto& refusal : refusals) {
        const std::string answer = agent.exec(session, "ImportPfxToIE", refusal.params);
        if (refusal.byAgent) {
            EXPECT_EQ(answer, "||-1||-1||") << refusal.what;
        } else {
            const auto code = valueOf(answer);
            ASSERT_TRUE(code.has_value()) << refusal.what;
            EXPECT_NE(*code, "0") << refusal.what;
            EXPECT_NE(agent.exec(session, "GetErrorMsg"), "||0||||") << refusal.what;
        }
        EXPECT_EQ(agent.exec(session, "GetIECertCount"), "||0||0||") << refusal.what;
    }

    ASSERT_EQ(agent.exec(session, "ImportPfxToIE", {material.pfx(), kPassword, "", "0", "0"}), "||0||0||")
        << agent.exec(session, "GetErrorMsg");
    EXPECT_EQ(agent.exec(session, "GetIECertCount"), "||0||1||");
    EXPECT_NE(agent.exec(session, "GetIECertSubject", {"0"}).find("CN=" + kSubject), std::string::npos);
    EXPECT_EQ(agent.exec(session, "GetIECertCommonName", {"0"}), "||0||" + kSubject + "||");
    EXPECT_EQ(agent.exec(session, "GetIECertSubject", {"1"}), "||0||||");

    // A subject text that no certificate holds chooses nothing; a part of the subject chooses it.
    EXPECT_NE(agent.exec(session, "SelectSigner", {"CN=Nobody Here", "0", "0"}), "||0||0||");
    ASSERT_EQ(agent.exec(session, "SelectSigner", {"Store Signer E2E", "0", "0"}), "||0||0||")
        << agent.exec(session, "GetErrorMsg");

    // Spaces, "&", "+", "%", Chinese and a line break reach the component as typed, as UTF-8.
    const std::string text = "Pay 100 € to 陳小明 & co.\n1+1=2, 50% done";
    const std::string signature = valueOf(agent.exec(session, "SignPkcs7", {text, "0"})).value_or("");
    ASSERT_FALSE(signature.empty()) << agent.exec(session, "GetErrorMsg");
    EXPECT_EQ(signature.find_first_of("\r\n"), std::string::npos);

    TempFolder scratch;
    std::string content, output;
    EXPECT_TRUE(opensslVerifies(scratch.path(), signature, material.ca(), content, output)) << output;
    EXPECT_EQ(content, text);
    // The check means something: the installation's own CA did not issue the signer.
    EXPECT_FALSE(opensslVerifies(scratch.path(), signature, agent.folder() + "/VESK.crt", content, output));

    // The browser's view of the same database: the certificate under the PFX's friendly name, with
    // its private key, which is what Chromium offers for client authentication.
    std::string listed;
    EXPECT_EQ(runProgram({"certutil", "-L", "-d", material.store()}, &listed), 0) << listed;
    EXPECT_NE(listed.find(kNickname), std::string::npos) << listed;
    std::string keys;
    EXPECT_EQ(runProgram({"certutil", "-K", "-d", material.store()}, &keys), 0) << keys;
    EXPECT_NE(keys.find(kNickname), std::string::npos) << keys;
    std::string certificate;
    EXPECT_EQ(runProgram({"certutil", "-L", "-d", material.store(), "-n", kNickname}, &certificate), 0) << certificate;
    EXPECT_NE(certificate.find(kSubject), std::string::npos) << certificate;

    // The agent ends cleanly with the component and NSS loaded (a sanitizer's report at exit would
    // make the status non-zero).
    EXPECT_EQ(agent.stop(), 0) << agent.output();
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every export that reads a PFX or a file a page names is refused a device that never ends, a FIFO
// that no one writes and a folder at once (by the agent, before the component is called), and
// refuses a file over the 2 GiB bound (1005) at once; every export that writes a PFX refuses a
// symbolic link (1004), and is refused a folder and a FIFO at the path, and changes nothing there (no device: a write that went wrong as root must not replace /dev/null). The
// session serves on and writes a new file where it may.
TEST(CapiComponentFiles, FileExportsRefuseWhatIsNoRegularFileAndNeverWriteThroughALink) {
    if (!componentBuilt("VESKCapiATL.dll"))
        GTEST_SKIP() << "the CAPI component library is not built in components/";
    StoreMaterial material;
    if (!material.skipReason().empty()) GTEST_SKIP() << material.skipReason();
    ASSERT_TRUE(material.made()) << material.output();
    TempFolder files;
    ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(makeSparseFile(files / "huge.pfx", (uint64_t{2} << 30) + 1));
    ASSERT_EQ(::mkdir((files / "folder").c_str(), 0700), 0);
    writeText(files / "victim", "not to be written");
    std::filesystem::create_symlink(files / "victim", files / "link.pfx");
    std::filesystem::create_symlink(files / "nowhere", files / "dangling.pfx");

    AgentOptions options;
    options.stageOptions = {"--components", "--fixtures", "--capi-store", material.store()};
    options.environment["LSAN_OPTIONS"] =
        "suppressions=" + std::string(LUMIVANE_SOURCE_DIR) + "/tests/libraries/capi/nss_leaks.supp";
    StagedAgent agent(options);
    ASSERT_TRUE(agent.start()) << agent.output();
    const int session = agent.openSession("CAPI");
    ASSERT_GT(session, 0) << agent.logText();
    ASSERT_EQ(agent.exec(session, "ImportPfxToIE", {material.pfx(), kPassword, "", "1", "0"}), "||0||0||")
        << agent.exec(session, "GetErrorMsg");

    // Runs one call; true when it was answered within a few seconds with `code` as the last error.
    // kAgent: the agent refuses the path before the component is called (a read of what is no
    // regular file, a write over one), with the row's failed answer.
    constexpr int kAgent = -1;
    const auto refused = [&](const std::string& method, const std::vector<std::string>& params, int code,
                             const std::string& what) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = agent.exec(session, method, params);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << method << ", " << what;
        EXPECT_FALSE(answer.empty()) << method << ", " << what;
        if (code == kAgent) {
            EXPECT_TRUE(answer == "||-1||-1||" || answer == "||-1||||") << method << ", " << what << ": " << answer;
            return;
        }
        EXPECT_EQ(agent.exec(session, "GetErrorCode"), "||0||" + std::to_string(code) + "||")
            << method << ", " << what << ": " << answer << " " << agent.exec(session, "GetErrorMsg");
    };

    const struct {
        const char* what;
        std::string path;
        int code;
    } unreadable[] = {
        {"a device without end", "/dev/zero", kAgent},
        {"a FIFO without a writer", files / "fifo", kAgent},
        {"a folder", files / "folder", kAgent},
        {"a sparse file over 2 GiB", files / "huge.pfx", 1005},
    };
    for (const auto& file : unreadable) {
        const std::string& p = file.path;
        refused("HashFile", {p, "0"}, file.code, file.what);
        EXPECT_EQ(agent.exec(session, "HashFile", {p, "0"}), file.code == kAgent ? "||-1||||" : "||0||||") << file.what;
        refused("QueryPfxInfo", {p, kPassword, "", "0", "0"}, file.code, file.what);
        refused("CheckPfxFile", {p, kPassword}, file.code, file.what);
        EXPECT_EQ(agent.exec(session, "CheckPfxFile", {p, kPassword}),
                  file.code == kAgent ? "||-1||||" : "||0||" + std::to_string(file.code) + "||");
        refused("ImportPfxToIE", {p, kPassword, "", "0", "0"}, file.code, file.what);
        refused("ChangePfxPasswd", {p, kPassword, "new pass 1", files / "out.pfx", "0"}, file.code, file.what);
        refused("SelectSignerEx2", {p, kPassword, "", "0", "", "0", "0"}, file.code, file.what);
        refused("CAPI_PFXSign", {"data", p, kPassword, "0", "0"}, file.code, file.what);
    }
    EXPECT_EQ(agent.exec(session, "GetIECertCount"), "||0||1||");
    EXPECT_FALSE(std::filesystem::exists(files / "out.pfx"));

    const auto before = namesIn(files.path());
    const struct {
        const char* what;
        std::string folder;
        std::string name;
        int code;  // of a write to the path; the agent cannot know the name ExportPfxFromIE writes
    } unwritable[] = {
        {"a link to a file", files.path(), "link.pfx", 1004},
        {"a dangling link", files.path(), "dangling.pfx", 1004},
        {"a folder", files.path(), "folder", kAgent},
        {"a FIFO", files.path(), "fifo", kAgent},
    };
    for (const auto& target : unwritable) {
        const std::string path = target.folder + "/" + target.name;
        refused("ChangePfxPasswd", {material.pfx(), kPassword, "new pass 1", path, "0"}, target.code, target.what);
        refused("CAPI_ExportPKCS12", {kSubject, "0", "0", "new pass 1", path, ""}, target.code, target.what);
        ASSERT_EQ(agent.exec(session, "SetDefaultPfxFileName", {target.name}), "||0||0||");
        refused("ExportPfxFromIE", {kSubject, target.folder, "new pass 1", "0", "0"}, 1004, target.what);
    }
    EXPECT_EQ(readText(files / "victim"), "not to be written");
    EXPECT_TRUE(std::filesystem::is_symlink(files / "link.pfx"));
    EXPECT_TRUE(std::filesystem::is_symlink(files / "dangling.pfx"));
    EXPECT_TRUE(std::filesystem::is_fifo(files / "fifo"));
    EXPECT_EQ(namesIn(files.path()), before) << "nothing made beside them";
    EXPECT_TRUE(namesIn(files / "folder").empty());

    // Where a new file may be, it is written, and reads back.
    ASSERT_EQ(agent.exec(session, "CAPI_ExportPKCS12", {kSubject, "0", "0", "new pass 1", files / "new.pfx", ""}),
              "||0||0||")
        << agent.exec(session, "GetErrorMsg");
    EXPECT_EQ(agent.exec(session, "CheckPfxFile", {files / "new.pfx", "new pass 1"}), "||0||0||");
    EXPECT_EQ(agent.stop(), 0) << agent.output();
}

}  // namespace
}  // namespace lumivane::test
