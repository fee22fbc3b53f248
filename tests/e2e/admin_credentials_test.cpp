// lumivane-admin make-credentials, as an installer runs it in a new or an existing program
// folder.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/profile.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

constexpr const char* kCredentialFiles[] = {"VESK.crt", "localhost.crt.der", "localhost.key.der"};

TEST(AdminCredentialsTest, MakesWhatIsMissingAndKeepsWhatAnInstallationHas) {
    test::TempFolder folder;
    const std::string ini = folder.path() + "/install.ini";
    // An installer's install.ini: the file names, an empty settingKey, a code of its own.
    test::writeText(ini, "[Install]\nsettingKey=\ndefaultServerAuthCode=KEEPTHIS-0000-1111-2222\nkeyFolder=keys\n");

    std::string output;
    ASSERT_EQ(test::runAdmin({"make-credentials", folder.path()}, &output), 0) << output;
    // An empty settingKey counts as missing and is filled with 64 upper-case hexadecimal digits,
    // while the code that already has a value stays.
    EXPECT_TRUE(std::regex_match(getProfileString(ini, "Install", "settingKey", ""), std::regex("[0-9A-F]{64}")));
    EXPECT_EQ(getProfileString(ini, "Install", "defaultServerAuthCode", ""), "KEEPTHIS-0000-1111-2222");
    // The ini had no such entry at all. Eight characters is the length the PKCS11 module demands
    // before it runs SymEncrypt.
    EXPECT_TRUE(std::regex_match(getProfileString(ini, "Install", "symCryptText", ""), std::regex("[A-Za-z0-9]{8}")));
    EXPECT_EQ(getProfileString(ini, "Install", "keyFolder", ""), "keys");
    // The contents are kept to compare with the second run, which would otherwise pass even if it
    // had made new, equally valid files.
    std::string made[std::size(kCredentialFiles)];
    for (size_t i = 0; i < std::size(kCredentialFiles); ++i) {
        made[i] = test::readText(folder.path() + "/" + kCredentialFiles[i]);
        EXPECT_FALSE(made[i].empty()) << kCredentialFiles[i];
    }
    std::string verified;
    // openssl judges the result independently: the server certificate must chain to VESK.crt, be
    // usable for a TLS server and name localhost.
    EXPECT_EQ(test::runProgram({"openssl", "verify", "-CAfile", folder.path() + "/VESK.crt", "-purpose", "sslserver",
                                "-verify_hostname", "localhost", folder.path() + "/localhost.crt.der"},
                               &verified),
              0)
        << verified;

    // Run again (an update of the installation): nothing changes.
    const std::string iniBefore = test::readText(ini);
    ASSERT_EQ(test::runAdmin({"make-credentials", folder.path()}, &output), 0) << output;
    EXPECT_EQ(test::readText(ini), iniBefore);
    for (size_t i = 0; i < std::size(kCredentialFiles); ++i) {
        EXPECT_EQ(test::readText(folder.path() + "/" + kCredentialFiles[i]), made[i]) << kCredentialFiles[i];
    }
}

TEST(AdminCredentialsTest, RefusesAMissingFolderAndStrayArguments) {
    std::string output;
    EXPECT_EQ(test::runAdmin({"make-credentials", "/nonexistent/lumivane-folder"}, &output), 1);
    EXPECT_NE(output.find("no folder"), std::string::npos) << output;
    EXPECT_EQ(test::runAdmin({"make-credentials"}, &output), 1);
    // An unknown option ends with status 2, whereas a folder that does not exist or was not given
    // ends with 1.
    EXPECT_EQ(test::runAdmin({"make-credentials", "--key", "x", "folder"}, &output), 2) << "unknown option";
}

}  // namespace
}  // namespace lumivane
