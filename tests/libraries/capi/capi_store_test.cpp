// PFX files and the NSS store: import, listing, export, deletion and their bad inputs.
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>

#include "capi_component.h"
#include "common/openssl_ptr.h"

namespace lumivane::test::capi {
namespace {

using CapiPfx = CapiComponentTest;
using CapiStore = CapiComponentTest;

// A PFX whose key and certificate carry the same local key id but do not belong together.
std::string mismatchedPfx(const std::string& keyPath, const std::string& certPath, const char* password)
{
    BioPtr keyBio(BIO_new_file(keyPath.c_str(), "r")), certBio(BIO_new_file(certPath.c_str(), "r"));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    unsigned char id[] = {1, 2, 3, 4};
    STACK_OF(PKCS7)* safes = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    PKCS12_add_localkeyid(PKCS12_add_cert(&certBags, cert.get()), id, sizeof id);
    PKCS12_add_safe(&safes, certBags, -1, 0, password);
    PKCS12_add_localkeyid(PKCS12_add_key(&keyBags, key.get(), 0, PKCS12_DEFAULT_ITER, -1, password), id, sizeof id);
    PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
    OpenSslPtr<PKCS12, PKCS12_free> p12(PKCS12_add_safes(safes, 0));
    PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr);
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &der);
    EXPECT_GT(length, 0);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

// certutil's listing of the store: what NSS itself sees.
std::string certutilList(const std::string& folder)
{
    return run("certutil", {"-L", "-d", "sql:" + folder}).output + run("certutil", {"-K", "-d", "sql:" + folder}, false).output;
}

TEST_F(CapiPfx, QueryAndCheckDescribeTheFile)
{
    const auto& pki = Pki::get();
    ASSERT_EQ(call(x::QueryPfxInfo, w(pki.userPfx).c_str(), u"secret", u"", 0, 0), 0) << errorMessage();
    EXPECT_EQ(u8(call(x::GetCertSubject)), "O=Lumivane Tests,CN=Alice Example");
    EXPECT_EQ(u8(call(x::GetCertSubjectCN)), "Alice Example");
    EXPECT_EQ(u8(call(x::GetCertIssuer)), "O=Lumivane Tests,CN=Capi Test CA");
    std::string fingerprint = openssl({"x509", "-in", pki.userCert, "-noout", "-fingerprint", "-sha1"});
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint.erase(std::remove_if(fingerprint.begin(), fingerprint.end(), [](char c) { return c == ':' || c == '\n'; }),
                      fingerprint.end());
    EXPECT_EQ(u8(call(x::GetCertFinger)), fingerprint);
    std::string serial = openssl({"x509", "-in", pki.userCert, "-noout", "-serial"});
    EXPECT_EQ("serial=" + u8(call(x::GetCertSerial)) + "\n", serial);
    EXPECT_EQ(call(x::GetCertKeyUsage), 0x80 | 0x40 | 0x20);
    EXPECT_EQ(u8(call(x::CAPI_CertGetSubject, call(x::GetCertB64).c_str())), "O=Lumivane Tests,CN=Alice Example");
    EXPECT_EQ(u8(call(x::CheckPfxFile, w(pki.userPfx).c_str(), u"secret")), "0");
}

// Every bad PFX input: a clear code from CheckPfxFile, QueryPfxInfo and ImportPfxToIE alike, and
// the store stays as it was.
TEST_F(CapiPfx, BadFilesGiveClearCodesAndLeaveTheStoreAlone)
{
    const auto& pki = Pki::get();
    const std::string damaged = file("damaged.pfx"), keyless = file("keyless.pfx"), mismatch = file("mismatch.pfx");
    auto bytes = *readWholeFile(pki.userPfx);
    writeFileAtomically(damaged, bytes.substr(0, bytes.size() / 2));
    openssl({"pkcs12", "-export", "-nokeys", "-in", pki.userCert, "-passout", "pass:secret", "-out", keyless});
    const std::string keyOnly = file("key-only.pfx");
    openssl({"pkcs12", "-export", "-nocerts", "-inkey", pki.otherKey, "-passout", "pass:secret", "-out", keyOnly});
    // A key with a certificate that does not belong to it, paired by hand (openssl refuses to).
    writeFileAtomically(mismatch, mismatchedPfx(pki.otherKey, pki.userCert, "secret"));
    const struct {
        std::string path, password;
        int32_t code;
    } rows[] = {
        {pki.userPfx, "wrong", 1007},
        {damaged, "secret", 1008},
        {keyless, "secret", 1009},
        {keyOnly, "secret", 1009},
        {mismatch, "secret", 1010},
        {file("missing.pfx"), "secret", 1003},
        {work_.path(), "secret", 1004},
        {"", "secret", 1002},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(u8(call(x::CheckPfxFile, w(row.path).c_str(), w(row.password).c_str())), std::to_string(row.code))
            << row.path;
        EXPECT_EQ(call(x::QueryPfxInfo, w(row.path).c_str(), w(row.password).c_str(), u"", 0, 0), row.code) << row.path;
        EXPECT_EQ(call(x::ImportPfxToIE, w(row.path).c_str(), w(row.password).c_str(), u"", 1, 0), row.code) << row.path;
        EXPECT_EQ(errorCode(), row.code);
        EXPECT_FALSE(errorMessage().empty());
        EXPECT_EQ(call(x::GetIECertCount), 0) << row.path;
    }
}

TEST_F(CapiPfx, PasswordChangeWritesAFileThatOpensOnlyWithTheNewPassword)
{
    const auto& pki = Pki::get();
    const std::string copy = file("copy.pfx"), changed = file("changed.pfx");
    writeFileAtomically(copy, *readWholeFile(pki.userPfx));
    ASSERT_EQ(call(x::PresetPasswdLengthRange, 6, 12), 0);
    const std::string before = *readWholeFile(copy);
    EXPECT_EQ(call(x::ChangePfxPasswd, w(copy).c_str(), u"secret", u"short", w(changed).c_str(), 0), 1017);
    EXPECT_EQ(call(x::ChangePfxPasswd, w(copy).c_str(), u"secret", u"much-too-long-password", u"", 0), 1017);
    EXPECT_EQ(call(x::ChangePfxPasswd, w(copy).c_str(), u"wrong!", u"newpass1", u"", 0), 1007);
    EXPECT_EQ(call(x::ChangePfxPasswdEx, w(copy).c_str(), u"secret", u"newpass1", u"newpass2", 0), 1002);
    EXPECT_EQ(*readWholeFile(copy), before);
    EXPECT_FALSE(fileExists(changed));

    ASSERT_EQ(call(x::ChangePfxPasswd, w(copy).c_str(), u"secret", u"newpass1", w(changed).c_str(), 0), 0)
        << errorMessage();
    EXPECT_EQ(*readWholeFile(copy), before);  // written elsewhere
    ASSERT_EQ(call(x::ChangePfxPasswdEx, w(copy).c_str(), u"secret", u"newpass2", u"newpass2", 0), 0) << errorMessage();
    ASSERT_EQ(call(x::PresetPasswdLengthRange, 0, 0), 0);

    run("openssl", {"pkcs12", "-in", changed, "-passin", "pass:newpass1", "-nodes", "-out", file("a.pem")});
    run("openssl", {"pkcs12", "-in", copy, "-passin", "pass:newpass2", "-nodes", "-out", file("b.pem")});
    EXPECT_NE(run("openssl", {"pkcs12", "-in", copy, "-passin", "pass:secret", "-nodes", "-out", file("c.pem")}, false)
                  .status,
              0);
    EXPECT_NE(readWholeFile(file("b.pem"))->find("PRIVATE KEY"), std::string::npos);
}

TEST_F(CapiStore, ImportListExportDelete)
{
    const auto& pki = Pki::get();
    EXPECT_EQ(call(x::GetIECertCount), 0);  // the database is made on first use
    EXPECT_TRUE(fileExists(storeFolder() + "/cert9.db"));

    ASSERT_EQ(call(x::ImportPfxToIE, w(pki.userPfx).c_str(), u"secret", u"", 1, 0), 0) << errorMessage();
    EXPECT_EQ(u8(call(x::GetImportedPfxFilePath)), pki.userPfx);
    EXPECT_EQ(u8(call(x::GetImportedPfxFileName)), "user.pfx");
    ASSERT_EQ(call(x::GetIECertCount), 1) << errorMessage();
    // A second import of the same file changes nothing.
    ASSERT_EQ(call(x::ImportPfxToIE, w(pki.userPfx).c_str(), u"secret", u"", 1, 0), 0) << errorMessage();
    ASSERT_EQ(call(x::GetIECertCount), 1);
    EXPECT_EQ(u8(call(x::GetIECertCommonName, 0)), "Alice Example");
    EXPECT_EQ(u8(call(x::GetIECertSubject, 0)), "O=Lumivane Tests,CN=Alice Example");
    EXPECT_EQ(u8(call(x::GetIECertIssuer, 0)), "O=Lumivane Tests,CN=Capi Test CA");
    EXPECT_EQ(call(x::GetIECertNotBefore, 0).size(), 19u);
    EXPECT_EQ(call(x::GetIECertFinger, 0).size(), 40u);
    // NSS sees the certificate with its key under the PFX's name (not an orphan key), and its own
    // PKCS#12 tool exports the pair: what the browser needs to offer it for client authentication.
    const std::string keys = run("certutil", {"-K", "-d", "sql:" + storeFolder()}).output;
    EXPECT_NE(keys.find("alice"), std::string::npos) << keys;
    EXPECT_EQ(keys.find("orphan"), std::string::npos) << keys;
    const std::string certs = run("certutil", {"-L", "-d", "sql:" + storeFolder()}).output;
    EXPECT_NE(certs.find("Capi Test CA"), std::string::npos) << certs;  // the PFX's chain
    run("pk12util", {"-o", file("nss.p12"), "-n", "alice", "-d", "sql:" + storeFolder(), "-W", "nss", "-K", ""});
    run("openssl", {"pkcs12", "-in", file("nss.p12"), "-passin", "pass:nss", "-nodes", "-out", file("nss.pem")});

    // Out of range: every indexed export says so.
    EXPECT_EQ(call(x::GetIECertSubject, 1), u"");
    EXPECT_EQ(errorCode(), 1011);
    EXPECT_EQ(call(x::GetIECertSerial, -1), u"");
    EXPECT_EQ(errorCode(), 1011);
    EXPECT_EQ(call(x::DeleteIECert, 1), 1011);

    ASSERT_EQ(call(x::SetDefaultPfxFileName, u"exported.pfx"), 0);
    EXPECT_EQ(call(x::SetDefaultPfxFileName, u"../escape.pfx"), 1002);
    ASSERT_EQ(call(x::ExportPfxFromIE, u"CN=Alice", w(work_.path()).c_str(), u"out-pass", 0, 0), 0) << errorMessage();
    EXPECT_EQ(u8(call(x::GetExportedPfxFilePath)), file("exported.pfx"));
    EXPECT_EQ(u8(call(x::GetExportedPfxFileName)), "exported.pfx");
    const auto opened = run("openssl", {"pkcs12", "-in", file("exported.pfx"), "-passin", "pass:out-pass", "-nodes"});
    EXPECT_NE(opened.output.find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(opened.output.find("Alice Example"), std::string::npos);
    ASSERT_EQ(call(x::CAPI_ExportPKCS12, u"Alice", 0, 0, u"p12-pass", w(file("second.p12")).c_str(), u"mine"), 0)
        << errorMessage();
    run("openssl", {"pkcs12", "-in", file("second.p12"), "-passin", "pass:p12-pass", "-nodes", "-out", file("s.pem")});

    EXPECT_EQ(call(x::ExportPfxFromIE, u"CN=Nobody", w(work_.path()).c_str(), u"x", 0, 0), 1013);
    EXPECT_EQ(call(x::ExportPfxFromIE, u"CN=Alice", w(file("no-folder")).c_str(), u"x", 0, 0), 1003);

    ASSERT_EQ(call(x::DeleteIECert, 0), 0) << errorMessage();
    EXPECT_EQ(call(x::GetIECertCount), 0);
    EXPECT_EQ(certutilList(storeFolder()).find("alice"), std::string::npos);
    call(x::SetDefaultPfxFileName, u"");
}

TEST_F(CapiStore, AKeyImportedNotExtractableIsNeverExported)
{
    const auto& pki = Pki::get();
    ASSERT_EQ(call(x::ImportPfxToIE, w(pki.userPfx).c_str(), u"secret", u"fixed", 0, 0), 0) << errorMessage();
    EXPECT_EQ(call(x::CAPI_ExportPKCS12, u"Alice", 0, 0, u"pw", w(file("x.pfx")).c_str(), u""), 1016);
    EXPECT_FALSE(fileExists(file("x.pfx")));
    // It still signs.
    ASSERT_EQ(call(x::SelectSigner, u"Alice", 0, 0), 0);
    EXPECT_FALSE(call(x::SignPkcs7, u"data", 0).empty()) << errorMessage();
}

TEST_F(CapiStore, ADatabaseWithItsOwnPasswordIsRefusedAndLeftAlone)
{
    const auto& pki = Pki::get();
    run("mkdir", {"-p", storeFolder()});
    writeFileAtomically(file("pw"), "a master password\n");
    run("certutil", {"-N", "-d", "sql:" + storeFolder(), "-f", file("pw")});
    EXPECT_EQ(call(x::GetIECertCount), -1);
    EXPECT_EQ(errorCode(), 1014);
    EXPECT_NE(errorMessage().find("password"), std::string::npos) << errorMessage();
    EXPECT_EQ(call(x::ImportPfxToIE, w(pki.userPfx).c_str(), u"secret", u"", 1, 0), 1014);
    EXPECT_EQ(call(x::SelectSigner, u"Alice", 0, 0), 1014);
    EXPECT_EQ(certutilList(storeFolder()).find("alice"), std::string::npos);
}

// Database files that cannot be written (immutable, which binds root too): listed, never changed.
TEST_F(CapiStore, AReadOnlyDatabaseIsReadAndLeftAlone)
{
    importUser();
    const std::vector<std::string> files = {storeFolder() + "/cert9.db", storeFolder() + "/key4.db"};
    std::vector<std::string> lock = {"+i"}, unlock = {"-i"};
    lock.insert(lock.end(), files.begin(), files.end());
    unlock.insert(unlock.end(), files.begin(), files.end());
    if (run("chattr", lock, false).status != 0) GTEST_SKIP() << "chattr +i does not work on this file system";
    struct Unlock {
        std::vector<std::string> arguments;
        ~Unlock() { run("chattr", arguments); }
    } unlockAtEnd{unlock};

    EXPECT_EQ(call(x::GetIECertCount), 1) << errorMessage();
    EXPECT_EQ(u8(call(x::GetIECertCommonName, 0)), "Alice Example");
    EXPECT_EQ(call(x::DeleteIECert, 0), 1015);
    EXPECT_NE(errorMessage().find("read-only"), std::string::npos) << errorMessage();
    EXPECT_EQ(call(x::CreatePKCS10, u"CN=Not Stored", 2048, 1), u"");
    EXPECT_EQ(errorCode(), 1015);
    EXPECT_EQ(call(x::GetIECertCount), 1);
    EXPECT_FALSE(call(x::SignPkcs7, u"still signs", 0).empty()) << errorMessage();
}

TEST_F(CapiStore, AStorePathThatIsAFileIsRefused)
{
    run("mkdir", {"-p", home_ / ".pki"});
    writeFileAtomically(storeFolder(), "not a folder");
    EXPECT_EQ(call(x::GetIECertCount), -1);
    EXPECT_EQ(errorCode(), 1014);
}

TEST_F(CapiStore, TheStoreOfInstallIniIsUsed)
{
    // A copy of the library in a folder of its own, with install.ini naming a database there.
    TempFolder program;
    run("cp", {componentFolder() + "/VESKCapiATL.dll", program / "VESKCapiATL.dll"});
    const std::string database = program / "db";
    run("mkdir", {database});
    run("certutil", {"-N", "--empty-password", "-d", "sql:" + database});
    writeFileAtomically(program / "install.ini", "[CapiComponent]\nstore=sql:" + database + "\n");
    ComponentBinding copy;
    std::string error;
    ASSERT_EQ(copy.load(program.path(), "VESKCapiATL.dll", error), 1) << error;
    ASSERT_EQ(copy.call(x::ImportPfxToIE, w(Pki::get().userPfx).c_str(), u"secret", u"", 1, 0), 0);
    EXPECT_EQ(copy.call(x::GetIECertCount), 1);
    EXPECT_NE(certutilList(database).find("alice"), std::string::npos);
    EXPECT_EQ(call(x::GetIECertCount), 0);  // the default store ($HOME) is untouched
}

}  // namespace
}  // namespace lumivane::test::capi
