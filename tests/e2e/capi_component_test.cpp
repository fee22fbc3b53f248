// The project's own CAPI component in a staged agent, over HTTPS: a throw-away NSS database made
// with certutil (the store the browser uses for client certificates), a PFX made with OpenSSL
// imported through the agent's CAPI session, chosen as signer by its subject, a PKCS#7 signature
// checked by openssl cms -verify against the test CA (not by the component), and the certificate
// with its key then listed by certutil in that database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_e2e.h"
#include "platform/profile.h"
#include "support/agent_process.h"

namespace lumivane::test {
namespace {

const std::string kPassword = "pfx-pass 1";
const std::string kNickname = "Lumivane Store Signer";
const std::string kSubject = "Lumivane Store Signer E2E";

// A test CA, a signer's key and certificate issued by it, the PFX of both (the CA as its chain),
// and an empty NSS database, all in a folder of their own.
class StoreMaterial {
public:
    StoreMaterial() {
        if (runProgram({"sh", "-c", "command -v certutil"}) != 0) {
            skipReason_ = "certutil is not installed (Debian package libnss3-tools)";
            return;
        }
        made_ = step({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
                      ca(), "-subj", "/CN=Lumivane E2E Test CA", "-days", "30", "-addext",
                      "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign"}) &&
                step({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("signer.key"), "-out",
                      path("signer.csr"), "-subj", "/O=Lumivane/CN=" + kSubject}) &&
                step({"sh", "-c",
                      "printf 'keyUsage=critical,digitalSignature\\nextendedKeyUsage=clientAuth,emailProtection\\n' > " +
                          path("signer.ext")}) &&
                step({"openssl", "x509", "-req", "-in", path("signer.csr"), "-CA", ca(), "-CAkey", path("ca.key"),
                      "-CAcreateserial", "-days", "30", "-extfile", path("signer.ext"), "-out", path("signer.crt")}) &&
                step({"openssl", "pkcs12", "-export", "-inkey", path("signer.key"), "-in", path("signer.crt"),
                      "-certfile", ca(), "-name", kNickname, "-passout", "pass:" + kPassword, "-out", pfx()}) &&
                step({"mkdir", database()}) && step({"certutil", "-N", "--empty-password", "-d", store()});
    }

    const std::string& skipReason() const { return skipReason_; }
    bool made() const { return made_; }
    const std::string& output() const { return output_; }
    std::string path(const std::string& name) const { return root_.path() + "/" + name; }
    std::string ca() const { return path("ca.crt"); }
    std::string pfx() const { return path("signer.pfx"); }
    std::string database() const { return path("nssdb"); }
    std::string store() const { return "sql:" + database(); }

private:
    bool step(const std::vector<std::string>& argv) {
        std::string out;
        const bool ok = runProgram(argv, &out) == 0;
        output_ += out;
        return ok;
    }

    TempFolder root_;
    std::string output_;
    std::string skipReason_;
    bool made_ = false;
};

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
    };
    const std::vector<Refusal> refusals = {
        {"wrong password", {material.pfx(), "not the password", "", "0", "0"}},
        {"no such file", {material.path("missing.pfx"), kPassword, "", "0", "0"}},
        {"a folder", {material.database(), kPassword, "", "0", "0"}},
        {"not a PFX", {material.ca(), kPassword, "", "0", "0"}},
    };
    for (const auto& refusal : refusals) {
        const auto code = valueOf(agent.exec(session, "ImportPfxToIE", refusal.params));
        ASSERT_TRUE(code.has_value()) << refusal.what;
        EXPECT_NE(*code, "0") << refusal.what;
        EXPECT_NE(agent.exec(session, "GetErrorMsg"), "||0||||") << refusal.what;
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

}  // namespace
}  // namespace lumivane::test
