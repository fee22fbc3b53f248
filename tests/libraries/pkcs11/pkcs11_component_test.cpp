// VESKPkcs11ATL.dll loaded the way the agent loads it (its own binding, by file name from a
// folder that holds the library and its install.ini), against SoftHSM2 tokens made per test.
// Signatures, requests and envelopes are checked with the openssl command against the test CA.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

#include "common/base64.h"
#include "common/text.h"
#include "components/pkcs11/pkcs11_binding.h"
#include "platform/sealed_copy.h"
#include "token/soft_token.h"

namespace lumivane::test {
namespace {

namespace x = lumivane::pkcs11_exports;

// The component's own codes (docs/pkcs11-component.md).
constexpr int32_t kModuleNotLoaded = 0x10001;
constexpr int32_t kBadInput = 0x10005;
constexpr int32_t kFileUnreadable = 0x10008;
constexpr int32_t kNoCertificateSelected = 0x10010;
constexpr int32_t kIndexOutOfRange = 0x10011;
constexpr int32_t kBadBase64 = 0x10012;
constexpr int32_t kVerifyFailed = 0x10013;
constexpr int32_t kCancelled = 0x10014;
constexpr int32_t kNotSupported = 0x10016;
constexpr int32_t kPinTriesWait = 0x10018;
constexpr int32_t kUserNotLoggedIn = 0x101;  // CKR_USER_NOT_LOGGED_IN
constexpr int32_t kPinIncorrect = 0xA0;      // CKR_PIN_INCORRECT

std::u16string u(std::string_view text) { return utf8ToUtf16(text); }
std::string utf8(const std::u16string& text) { return utf16ToUtf8(text); }

void writeBase64(const std::string& path, const std::u16string& base64) {
    auto bytes = base64Decode(utf8(base64));
    ASSERT_TRUE(bytes) << "not Base64: " << utf8(base64);
    writeText(path, std::string(bytes->begin(), bytes->end()));
}

std::u16string fileBase64(const std::string& path) {
    const std::string bytes = readText(path);
    return u(base64Encode(bytes));
}

class ComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!softTokenToolsPresent()) GTEST_SKIP() << "SoftHSM2, pkcs11-tool or openssl is not installed";
        token_ = std::make_unique<SoftToken>();
        ASSERT_TRUE(token_->ready());
        install(std::string("module=") + kSoftHsmModule + "\n");
    }
    void TearDown() override {
        binding_.reset();
        token_.reset();
    }

    // The library and its install.ini in a fresh folder, loaded through the agent's binding.
    void install(const std::string& settings) {
        binding_.reset();
        folder_ = std::make_unique<TempFolder>();
        std::filesystem::copy_file(LUMIVANE_PKCS11_COMPONENT, *folder_ / "VESKPkcs11ATL.dll");
        writeText(*folder_ / "install.ini",
                  "[PKCS11Component]\n" + settings + "pinentry=" + (*folder_ / "pinentry") + "\n");
        binding_ = std::make_unique<Pkcs11Binding>();
        std::string error;
        ASSERT_EQ(binding_->load(folder_->path(), "VESKPkcs11ATL.dll", error), 1) << error;
    }

    // A scripted pinentry: greets, says OK to every setting, answers GETPIN with `answer` (a
    // "D ..." line followed by OK, or an ERR line) and writes every command it gets to a log.
    void fakePinentry(const std::string& answer) {
        const std::string script = *folder_ / "pinentry";
        writeText(script, "#!/bin/sh\n"
                          "log=\"$(dirname \"$0\")/pinentry.log\"\n"
                          "echo 'OK Pleased to meet you'\n"
                          "while IFS= read -r line; do\n"
                          "  echo \"$line\" >> \"$log\"\n"
                          "  case \"$line\" in\n"
                          "    GETPIN) printf '%s\\n' '" + answer + "' ;;\n"
                          "    BYE) echo OK; exit 0 ;;\n"
                          "    *) echo OK ;;\n"
                          "  esac\n"
                          "done\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::string pinentryLog() const { return readText(*folder_ / "pinentry.log"); }

    int32_t login(const std::string& pin = kUserPin) { return binding_->call(x::Login, u(pin).c_str(), u"") ; }
    int32_t code() const { return binding_->call(x::GetErrorCode); }
    std::string message() const { return utf8(binding_->call(x::GetErrorMsg)); }
    std::string path(const std::string& name) const { return *folder_ / name; }

    // openssl cms -verify against the test CA; the verified content, or nullopt.
    std::optional<std::string> cmsVerify(const std::u16string& base64, const std::string& detachedContent = "") {
        writeBase64(path("signature.p7s"), base64);
        std::vector<std::string> argv = {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", path("signature.p7s"),
                                         "-CAfile", testPki().caCert, "-out", path("verified")};
        if (!detachedContent.empty()) argv.insert(argv.end(), {"-content", detachedContent});
        if (!runOk(argv)) return std::nullopt;
        return readText(path("verified"));
    }

    // A copy of the library loaded as the agent loads one per session: from a sealed copy of
    // its own, so that it has a state of its own.
    std::unique_ptr<Pkcs11Binding> sessionCopy() {
        auto binding = std::make_unique<Pkcs11Binding>();
        std::string error;
        const SealedCopyPtr copy = SealedCopy::read(path("VESKPkcs11ATL.dll"), error);
        EXPECT_TRUE(copy) << error;
        EXPECT_EQ(binding->load(folder_->path(), "VESKPkcs11ATL.dll", error, copy), 1) << error;
        return binding;
    }
    // Whether a copy of this folder's library is still mapped into the process.
    bool copyMapped() const {
        std::ifstream maps("/proc/self/maps");
        const std::string name = "memfd:component:" + path("VESKPkcs11ATL.dll");
        for (std::string line; std::getline(maps, line);)
            if (line.find(name) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<SoftToken> token_;
    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<Pkcs11Binding> binding_;
};

TEST_F(ComponentTest, EveryExportIsSafeBeforeALogIn) {
    EXPECT_EQ(binding_->call(x::SlotDetect), 0) << message();
    EXPECT_EQ(binding_->call(x::CheckCardReader), 0) << message();
    EXPECT_EQ(binding_->call(x::GetCardStatus), 0) << message();
    EXPECT_FALSE(binding_->call(x::GetCardSerial).empty());
    struct Case {
        const char* what;
        int32_t result;
        int32_t expected;
    } cases[] = {
        {"SelectCert", binding_->call(x::SelectCert, 0), kUserNotLoggedIn},
        {"SignPKCS7", binding_->call(x::SignPKCS7, u"text"), kUserNotLoggedIn},
        {"SignPKCS1", binding_->call(x::SignPKCS1, u"text"), kUserNotLoggedIn},
        {"MakePKCS10", binding_->call(x::MakePKCS10, 0, 2048, u"/CN=x"), kUserNotLoggedIn},
        {"ClearExpiredCert", binding_->call(x::ClearExpiredCert), kUserNotLoggedIn},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    EXPECT_EQ(code(), kUserNotLoggedIn);
    EXPECT_NE(message().find("CKR_USER_NOT_LOGGED_IN"), std::string::npos) << message();
    EXPECT_TRUE(binding_->call(x::GetPKCS7Data).empty());
    EXPECT_TRUE(binding_->call(x::GetSelectedCertSubject).empty());
    EXPECT_EQ(code(), kNoCertificateSelected);
    EXPECT_EQ(binding_->call(x::Logout), 0);
}

TEST_F(ComponentTest, WrongPinThenRightPin) {
    EXPECT_EQ(login("000000"), kPinIncorrect);
    EXPECT_EQ(code(), kPinIncorrect);
    EXPECT_EQ(message(), "C_Login: CKR_PIN_INCORRECT (0xA0)");
    EXPECT_EQ(login(""), kBadInput);
    EXPECT_EQ(login(), 0) << message();
    EXPECT_EQ(code(), 0);
    // A second log-in checks its PIN again instead of riding on the first.
    EXPECT_EQ(login("000000"), kPinIncorrect);
}

TEST_F(ComponentTest, PinChange) {
    EXPECT_EQ(binding_->call(x::ChangeCardPasswd, u"999999", u"654321", 0), kPinIncorrect);
    EXPECT_EQ(binding_->call(x::ChangeCardPasswd, u(kUserPin).c_str(), u"654321", 1), kNotSupported);
    EXPECT_EQ(binding_->call(x::ChangeCardPasswd, u(kUserPin).c_str(), u"654321", 0), 0) << message();
    EXPECT_EQ(login(), kPinIncorrect);
    EXPECT_EQ(login("654321"), 0) << message();
}

TEST_F(ComponentTest, SelectionAmongCertificatesWithKeys) {
    ASSERT_EQ(login(), 0) << message();
    EXPECT_EQ(binding_->call(x::SelectCert, 2), kIndexOutOfRange);  // the third certificate has no key
    EXPECT_EQ(binding_->call(x::SelectCert, -1), kIndexOutOfRange);
    EXPECT_FALSE(message().empty());
    ASSERT_EQ(binding_->call(x::SelectCertID, 0, u"02"), 0) << message();
    EXPECT_EQ(utf8(binding_->call(x::GetSelectedCertSubject)), "O=Lumivane Test,CN=EC Signer");
    EXPECT_EQ(utf8(binding_->call(x::GetSelectedCertIssuer)), "O=Lumivane Test,CN=Test CA");
    EXPECT_EQ(binding_->call(x::GetSelectedCertB64), fileBase64(testPki().ecCertDer));
    EXPECT_EQ(binding_->call(x::SelectCertID, 0, u"03"), 0x10004);  // certificate without key
    EXPECT_EQ(binding_->call(x::SelectCertID, 0, u"0F"), 0x10003);  // no such certificate
    EXPECT_EQ(binding_->call(x::SelectCertID, 0, u"zz"), kBadInput);
    ASSERT_EQ(binding_->call(x::SelectCert, 0), 0) << message();
    EXPECT_EQ(utf8(binding_->call(x::GetSelectedCertSubject)), "O=Lumivane Test,CN=RSA Signer");
    std::string fingerprint;
    runOk({"openssl", "x509", "-in", testPki().rsaCert, "-noout", "-fingerprint", "-sha1"}, &fingerprint);
    std::string expected = fingerprint.substr(fingerprint.find('=') + 1);
    std::erase(expected, ':');
    std::erase(expected, '\n');
    EXPECT_EQ(utf8(binding_->call(x::GetCertFinger)), expected);
    EXPECT_EQ(utf8(binding_->call(x::GetSelectedCertNotAfter)).size(), 19u);
    EXPECT_FALSE(binding_->call(x::GetSelectedCertSerial).empty());
}

TEST_F(ComponentTest, EverySignatureFormVerifiesWithOpenssl) {
    ASSERT_EQ(login(), 0) << message();
    const std::string text = "Pay 100 \xE5\x85\x83 to Alice";
    writeText(path("file.bin"), std::string("file\0content", 12));
    for (int32_t index : {0, 1}) {  // RSA, then EC
        SCOPED_TRACE(index);
        ASSERT_EQ(binding_->call(x::SelectCert, index), 0) << message();
        const std::string cert = index == 0 ? testPki().rsaCert : testPki().ecCert;
        for (const auto& e : {x::SignPKCS7, x::SignPKCS7UTF8}) {
            ASSERT_EQ(binding_->call(e, u(text).c_str()), 0) << message();
            const std::u16string signature = binding_->call(x::GetPKCS7Data);
            EXPECT_EQ(signature.find(u'\n'), std::u16string::npos);
            EXPECT_EQ(cmsVerify(signature), text);
        }
        for (const auto& e : {x::SignPKCS7ByFile, x::SignPKCS7ByBigFile}) {
            ASSERT_EQ(binding_->call(e, u(path("file.bin")).c_str()), 0) << message();
            EXPECT_TRUE(cmsVerify(binding_->call(x::GetPKCS7Data), path("file.bin")));
        }
        runOk({"sh", "-c", "openssl x509 -in '" + cert + "' -pubkey -noout > '" + path("public.pem") + "'"});
        writeText(path("text"), text);
        auto dgstVerify = [&](const std::string& file) {
            writeBase64(path("signature"), binding_->call(x::GetPKCS1Data));
            return runOk({"openssl", "dgst", "-sha256", "-verify", path("public.pem"), "-signature", path("signature"), file});
        };
        ASSERT_EQ(binding_->call(x::SignPKCS1, u(text).c_str()), 0) << message();
        EXPECT_TRUE(dgstVerify(path("text")));
        ASSERT_EQ(binding_->call(x::SignPKCS1ByFile, u(path("file.bin")).c_str()), 0) << message();
        EXPECT_TRUE(dgstVerify(path("file.bin")));
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
        const std::u16string digestBase64 = u(base64Encode(std::string_view(reinterpret_cast<char*>(digest), length)));
        ASSERT_EQ(binding_->call(x::SignPkcs1Hashed, digestBase64.c_str(), 0), 0) << message();
        EXPECT_TRUE(dgstVerify(path("text")));
        EXPECT_EQ(binding_->call(x::SignPkcs1Hashed, digestBase64.c_str(), 1), kBadInput);  // SHA-256 bytes as SHA-1
        EXPECT_EQ(binding_->call(x::SignPkcs1Hashed, u"", 0), kBadBase64);
    }
    for (const auto& e : {x::SignPKCS7ByFile, x::SignPKCS7ByBigFile, x::SignPKCS1ByFile}) {
        EXPECT_EQ(binding_->call(e, u(path("missing")).c_str()), kFileUnreadable);
        EXPECT_NE(message().find(path("missing")), std::string::npos) << message();
    }
}

TEST_F(ComponentTest, VerificationReportsContentAndSigner) {
    ASSERT_EQ(login(), 0);
    ASSERT_EQ(binding_->call(x::SelectCert, 0), 0);
    ASSERT_EQ(binding_->call(x::SignPKCS7, u"verify me"), 0) << message();
    const std::u16string signature = binding_->call(x::GetPKCS7Data);
    ASSERT_EQ(binding_->call(x::VerifyPKCS7, signature.c_str()), 0) << message();
    EXPECT_EQ(binding_->call(x::GetVerifiedContent), u"verify me");
    EXPECT_EQ(utf8(binding_->call(x::GetVerifiedCertSubject)), "O=Lumivane Test,CN=RSA Signer");
    EXPECT_EQ(binding_->call(x::GetVerifiedCertB64), fileBase64(testPki().rsaCertDer));
    // The same signature with one byte of the content changed.
    auto der = base64Decode(utf8(signature));
    std::string bytes(der->begin(), der->end());
    bytes.replace(bytes.find("verify me"), 9, "verify it");
    EXPECT_EQ(binding_->call(x::VerifyPKCS7, u(base64Encode(bytes)).c_str()), kVerifyFailed);
    EXPECT_TRUE(binding_->call(x::GetVerifiedContent).empty());
    EXPECT_EQ(binding_->call(x::VerifyPKCS7, u""), kBadBase64);
    EXPECT_EQ(binding_->call(x::VerifyPKCS7, u"not base64!"), kBadBase64);
    EXPECT_EQ(binding_->call(x::VerifyPKCS7, u"AAAA"), kBadInput);
}

TEST_F(ComponentTest, Hashes) {
    struct Case {
        int32_t number;
        const EVP_MD* md;
    } cases[] = {{0, EVP_sha256()}, {1, EVP_sha1()}, {2, EVP_sha256()}, {3, EVP_sha384()}, {4, EVP_sha512()}};
    writeText(path("data"), "abc");
    for (const auto& c : cases) {
        unsigned char digest[64];
        unsigned int length = 0;
        EVP_Digest("abc", 3, digest, &length, c.md, nullptr);
        const std::u16string expected = u(base64Encode(std::string_view(reinterpret_cast<char*>(digest), length)));
        ASSERT_EQ(binding_->call(x::Hash, u"abc", c.number), 0) << message();
        EXPECT_EQ(binding_->call(x::GetHashedData), expected) << c.number;
        ASSERT_EQ(binding_->call(x::HashFile, u(path("data")).c_str(), c.number), 0) << message();
        EXPECT_EQ(binding_->call(x::GetHashedData), expected) << c.number;
    }
    EXPECT_EQ(binding_->call(x::Hash, u"abc", 7), kBadInput);
    EXPECT_TRUE(binding_->call(x::GetHashedData).empty());
    EXPECT_EQ(binding_->call(x::HashFile, u(path("missing")).c_str(), 0), kFileUnreadable);
    EXPECT_NE(message().find(path("missing")), std::string::npos);
}

TEST_F(ComponentTest, RequestMadeOnTheTokenIsAcceptedBack) {
    ASSERT_EQ(login(), 0);
    ASSERT_EQ(binding_->call(x::MakePKCS10, 0, 2048, u"/CN=Token Request/O=Lumivane Test"), 0) << message();
    writeBase64(path("request.der"), binding_->call(x::GetBase64CSR));
    ASSERT_TRUE(runOk({"openssl", "req", "-verify", "-noout", "-inform", "DER", "-in", path("request.der")}));
    ASSERT_TRUE(runOk({"openssl", "x509", "-req", "-inform", "DER", "-in", path("request.der"), "-CA", testPki().caCert,
                       "-CAkey", testPki().caKey, "-set_serial", "4242", "-days", "5", "-outform", "DER", "-out",
                       path("issued.der")}));
    // Issued as a certs-only PKCS#7, as a CA answers.
    ASSERT_TRUE(runOk({"openssl", "crl2pkcs7", "-nocrl", "-certfile", testPki().caCert, "-out", path("ca.p7b"), "-outform", "DER"}));
    ASSERT_TRUE(runOk({"sh", "-c", "openssl x509 -inform DER -in '" + path("issued.der") + "' > '" + path("issued.pem") +
                                       "' && openssl crl2pkcs7 -nocrl -certfile '" + path("issued.pem") + "' -certfile '" +
                                       testPki().caCert + "' -outform DER -out '" + path("issued.p7b") + "'"}));
    ASSERT_EQ(binding_->call(x::AcceptPKCS7, fileBase64(path("issued.p7b")).c_str(), 1), 0) << message();
    EXPECT_EQ(utf8(binding_->call(x::GetSelectedCertSubject)), "O=Lumivane Test,CN=Token Request");
    ASSERT_EQ(binding_->call(x::SignPKCS7, u"with the new key"), 0) << message();
    EXPECT_EQ(cmsVerify(binding_->call(x::GetPKCS7Data)), "with the new key");
    // The CA's own certificate alone has no key on the token.
    EXPECT_EQ(binding_->call(x::AcceptPKCS7, fileBase64(path("ca.p7b")).c_str(), 0), 0x10003);
}

TEST_F(ComponentTest, FailedRequestLeavesTheTokenAsItWas) {
    ASSERT_EQ(login(), 0);
    std::string before, after;
    runOk(token_->tool({"--login", "--pin", kUserPin, "--list-objects"}), &before);
    const struct {
        int32_t kind, bits;
        const char16_t* subject;
    } cases[] = {{0, 2048, u"no name here"}, {0, 512, u"/CN=x"}, {5, 0, u"/CN=x"}, {1, 0, u""}};
    for (const auto& c : cases) {
        EXPECT_EQ(binding_->call(x::MakePKCS10, c.kind, c.bits, c.subject), kBadInput) << utf8(c.subject);
        EXPECT_TRUE(binding_->call(x::GetBase64CSR).empty());
    }
    runOk(token_->tool({"--login", "--pin", kUserPin, "--list-objects"}), &after);
    EXPECT_EQ(before, after);
}

TEST_F(ComponentTest, EnvelopeOpensWithThePrivateKey) {
    ASSERT_EQ(binding_->call(x::CertEncrypt, fileBase64(testPki().rsaCertDer).c_str(), u"secret \u00e9"), 0) << message();
    writeBase64(path("envelope.der"), binding_->call(x::GetCertEncryptedData));
    ASSERT_TRUE(runOk({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", path("envelope.der"), "-inkey",
                       testPki().rsaKey, "-out", path("opened")}));
    EXPECT_EQ(readText(path("opened")), "secret \xC3\xA9");
    EXPECT_EQ(binding_->call(x::CertEncrypt, u"", u"x"), kBadBase64);
    EXPECT_EQ(binding_->call(x::CertEncrypt, u"AAAA", u"x"), kBadInput);
}

TEST_F(ComponentTest, ImportAndClearExpiredCertificates) {
    ASSERT_EQ(login(), 0);
    ASSERT_EQ(binding_->call(x::ImportCert, fileBase64(testPki().expiredCertDer).c_str(), u"old"), 0) << message();
    std::string listed;
    runOk(token_->tool({"--list-objects", "--type", "cert"}), &listed);
    EXPECT_NE(listed.find("Expired Certificate"), std::string::npos) << listed;
    ASSERT_EQ(binding_->call(x::ClearExpiredCert), 0) << message();
    runOk(token_->tool({"--list-objects", "--type", "cert"}), &listed);
    EXPECT_EQ(listed.find("Expired Certificate"), std::string::npos) << listed;
    EXPECT_NE(listed.find("RSA Signer"), std::string::npos) << listed;
    EXPECT_EQ(binding_->call(x::ImportCert, u"@@@", u""), kBadBase64);
}

// A result is answered again, from the text handed over (its only copy), until the next
// operation of its kind: a new result, or none after a failure.
TEST_F(ComponentTest, AResultIsAnsweredAgainUntilTheNextOperationOfItsKind) {
    ASSERT_EQ(login(), 0) << message();
    ASSERT_EQ(binding_->call(x::SelectCert, 0), 0) << message();
    ASSERT_EQ(binding_->call(x::SignPKCS7, u"first"), 0) << message();
    const std::u16string first = binding_->call(x::GetPKCS7Data);
    EXPECT_EQ(cmsVerify(first), "first");
    EXPECT_EQ(binding_->call(x::GetPKCS7Data), first);
    ASSERT_EQ(binding_->call(x::SignPKCS1, u"other kind"), 0) << message();
    EXPECT_EQ(binding_->call(x::GetPKCS7Data), first);
    const std::u16string pkcs1 = binding_->call(x::GetPKCS1Data);
    EXPECT_FALSE(pkcs1.empty());
    EXPECT_EQ(binding_->call(x::GetPKCS1Data), pkcs1);

    EXPECT_EQ(binding_->call(x::SignPKCS7ByFile, u(path("missing")).c_str()), kFileUnreadable);
    EXPECT_TRUE(binding_->call(x::GetPKCS7Data).empty());
    EXPECT_TRUE(binding_->call(x::GetPKCS7Data).empty());
    ASSERT_EQ(binding_->call(x::SignPKCS7, u"second"), 0) << message();
    EXPECT_EQ(cmsVerify(binding_->call(x::GetPKCS7Data)), "second");
    EXPECT_EQ(cmsVerify(binding_->call(x::GetPKCS7Data)), "second");
}

TEST_F(ComponentTest, TokenPulledOutBetweenCalls) {
    ASSERT_EQ(login(), 0);
    ASSERT_EQ(binding_->call(x::SelectCert, 0), 0);
    token_->remove();
    const int32_t result = binding_->call(x::SignPKCS7, u"after removal");
    EXPECT_NE(result, 0);
    EXPECT_EQ(code(), result);
    EXPECT_NE(message().find("the token is no longer available"), std::string::npos) << message();
    EXPECT_TRUE(binding_->call(x::GetPKCS7Data).empty());
    // Later calls answer errors, never a crash or a stale selection.
    EXPECT_NE(binding_->call(x::SignPKCS1, u"again"), 0);
    EXPECT_NE(binding_->call(x::GetCardStatus), 0);
    EXPECT_TRUE(binding_->call(x::GetSelectedCertSubject).empty());
}

TEST_F(ComponentTest, LoginUiAsksPinentry) {
    fakePinentry(std::string("D ") + kUserPin + "\nOK");
    ASSERT_EQ(binding_->call(x::LoginUI), 0) << message();
    const std::string log = pinentryLog();
    EXPECT_NE(log.find("SETDESC"), std::string::npos) << log;
    EXPECT_NE(log.find("\"test\""), std::string::npos) << log;  // the token's label
    EXPECT_NE(log.find("GETPIN"), std::string::npos) << log;
    EXPECT_NE(log.find("BYE"), std::string::npos) << log;
    EXPECT_EQ(binding_->call(x::SelectCert, 0), 0) << message();

    fakePinentry("D 9%2599\nOK");  // "9%99", escaped
    EXPECT_EQ(binding_->call(x::LoginUI), kPinIncorrect);
    fakePinentry("ERR 83886179 Operation cancelled <Pinentry>");
    EXPECT_EQ(binding_->call(x::LoginUI), kCancelled);
    EXPECT_FALSE(message().empty());
}

TEST_F(ComponentTest, SelectCertUiListsTheCertificatesInPinentry) {
    ASSERT_EQ(login(), 0);
    fakePinentry("D 1\nOK");
    ASSERT_EQ(binding_->call(x::SelectCertUI, 0), 0) << message();
    EXPECT_EQ(utf8(binding_->call(x::GetSelectedCertSubject)), "O=Lumivane Test,CN=EC Signer");
    const std::string log = pinentryLog();
    EXPECT_NE(log.find("0: O=Lumivane Test,CN=RSA Signer%0A1: O=Lumivane Test,CN=EC Signer"), std::string::npos) << log;
    fakePinentry("D 7\nOK");
    EXPECT_EQ(binding_->call(x::SelectCertUI, 0), kIndexOutOfRange);
    // Any other mode takes the first certificate without asking.
    std::filesystem::remove(path("pinentry"));
    ASSERT_EQ(binding_->call(x::SelectCertUI, 1), 0) << message();
    EXPECT_EQ(utf8(binding_->call(x::GetSelectedCertSubject)), "O=Lumivane Test,CN=RSA Signer");
}

TEST_F(ComponentTest, DefaultPinCheckLogsInWithNarrowBytes) {
    EXPECT_EQ(binding_->call(x::Login2, "000000"), kPinIncorrect);
    EXPECT_EQ(binding_->call(x::Login2, kUserPin), 0) << message();
    EXPECT_EQ(binding_->call(x::SelectCert, 0), 0) << message();
}

TEST_F(ComponentTest, ModulePathThatIsNoPkcs11Module) {
    install(std::string("module=") + LUMIVANE_PKCS11_COMPONENT + "\n");
    EXPECT_EQ(binding_->call(x::SlotDetect), kModuleNotLoaded);
    EXPECT_NE(message().find("C_GetFunctionList"), std::string::npos) << message();
    EXPECT_EQ(login(), kModuleNotLoaded);
    install("module=/nonexistent/module.so\n");
    EXPECT_EQ(binding_->call(x::CheckCardReader), kModuleNotLoaded);
    EXPECT_NE(message().find("/nonexistent/module.so"), std::string::npos) << message();
}

TEST_F(ComponentTest, OtherExportsAreNotSupported) {
    struct Case {
        const char* name;
        int32_t result;
    } numbers[] = {
        {"GetVESKPKICardInfo", binding_->call(x::GetVESKPKICardInfo)},
        {"SavePdf", binding_->call(x::SavePdf)},
        {"SymEncrypt", binding_->call(x::SymEncrypt, u"a", u"b", u"12345678")},
        {"IFXSign", binding_->call(x::IFXSign, u"a", u"b", u"c", 1)},
        {"DecryptPdf", binding_->call(x::DecryptPdf, u"a", 1)},
    };
    for (const auto& c : numbers) {
        EXPECT_EQ(c.result, kNotSupported) << c.name;
    }
    EXPECT_TRUE(binding_->call(x::GetHiCertType).empty());
    EXPECT_EQ(code(), kNotSupported);
    EXPECT_EQ(message(), "GetHiCertType is not supported by this component");
}

TEST_F(ComponentTest, SetErrorCodeStoresTheServerCheck) {
    EXPECT_EQ(binding_->call(x::SetErrorCode, 5001, u"server response rejected"), 0);
    EXPECT_EQ(code(), 5001);
    EXPECT_EQ(message(), "server response rejected");
}

// Two sessions of the agent are two copies of the library over one token: a log-in,
// a selection and a result of one are never the other's, although the module reports the token
// logged in to both; a log-out or the end of one leaves the other logged in.
TEST_F(ComponentTest, EachSessionCopyHasItsOwnLogInSelectionAndResults) {
    auto bank = sessionCopy();
    auto other = sessionCopy();
    const auto loginOf = [](Pkcs11Binding& b, const std::string& pin) { return b.call(x::Login, u(pin).c_str(), u""); };
    ASSERT_EQ(loginOf(*bank, kUserPin), 0);
    ASSERT_EQ(bank->call(x::SelectCert, 0), 0);
    ASSERT_EQ(bank->call(x::SignPKCS7, u"Transfer 250000 to 012-345678"), 0);
    const std::u16string bankSignature = bank->call(x::GetPKCS7Data);
    EXPECT_EQ(cmsVerify(bankSignature), "Transfer 250000 to 012-345678");

    EXPECT_TRUE(other->call(x::GetPKCS7Data).empty());
    EXPECT_TRUE(other->call(x::GetSelectedCertSubject).empty());
    EXPECT_EQ(other->call(x::GetErrorCode), kNoCertificateSelected);
    const struct {
        const char* what;
        int32_t result;
    } refused[] = {
        {"SelectCert", other->call(x::SelectCert, 0)},
        {"SignPKCS7", other->call(x::SignPKCS7, u"mine")},
        {"SignPKCS1", other->call(x::SignPKCS1, u"mine")},
        {"MakePKCS10", other->call(x::MakePKCS10, 0, 2048, u"/CN=x")},
        {"ClearExpiredCert", other->call(x::ClearExpiredCert)},
    };
    for (const auto& c : refused) EXPECT_EQ(c.result, kUserNotLoggedIn) << c.what;
    EXPECT_TRUE(other->call(x::GetPKCS7Data).empty());
    EXPECT_EQ(bank->call(x::GetErrorCode), 0) << "errors are per session";
    // A wrong PIN is refused although the token is logged in (C_Login would not check it).
    EXPECT_EQ(loginOf(*other, "000000"), kPinIncorrect);
    EXPECT_EQ(other->call(x::SignPKCS7, u"mine"), kUserNotLoggedIn);
    // The other's log-out does not end the bank's log-in.
    EXPECT_EQ(other->call(x::Logout), 0);
    ASSERT_EQ(bank->call(x::SignPKCS7, u"second"), 0) << utf8(bank->call(x::GetErrorMsg));
    EXPECT_EQ(cmsVerify(bank->call(x::GetPKCS7Data)), "second");

    // Both logged in; the bank logs out, then the other signs; the bank's copy ends (unloaded
    // while logged in again) and the other still signs.
    ASSERT_EQ(loginOf(*other, kUserPin), 0);
    ASSERT_EQ(other->call(x::SelectCert, 1), 0);
    EXPECT_EQ(bank->call(x::Logout), 0);
    EXPECT_EQ(bank->call(x::SignPKCS7, u"after log-out"), kUserNotLoggedIn);
    ASSERT_EQ(other->call(x::SignPKCS7, u"other's"), 0) << utf8(other->call(x::GetErrorMsg));
    EXPECT_EQ(cmsVerify(other->call(x::GetPKCS7Data)), "other's");
    ASSERT_EQ(loginOf(*bank, kUserPin), 0);
    bank.reset();
    ASSERT_EQ(other->call(x::SignPKCS7, u"after the bank's end"), 0) << utf8(other->call(x::GetErrorMsg));
    EXPECT_EQ(cmsVerify(other->call(x::GetPKCS7Data)), "after the bank's end");

    // Once the last log-in ends the token is logged out for real: a new copy's sign is refused
    // and its log-in checks the PIN with the token again.
    EXPECT_EQ(other->call(x::Logout), 0);
    auto third = sessionCopy();
    EXPECT_EQ(loginOf(*third, "000000"), kPinIncorrect);
    EXPECT_EQ(loginOf(*third, kUserPin), 0);
    third.reset();
    other.reset();
    binding_.reset();
    EXPECT_FALSE(copyMapped()) << "an ended session's copy is unloaded";
}

// Wrong PINs count for the token in the whole process: a new session starts no new count, and
// while the token waits even the right PIN is not tried.
TEST_F(ComponentTest, WrongPinsMakeEverySessionWait) {
    auto first = sessionCopy();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(first->call(x::Login, u"000000", u""), kPinIncorrect);
    auto second = sessionCopy();
    EXPECT_EQ(second->call(x::Login, u"111111", u""), kPinIncorrect);
    const struct {
        const char* what;
        int32_t result;
    } waiting[] = {
        {"Login, right PIN", second->call(x::Login, u(kUserPin).c_str(), u"")},
        {"Login in the first session", first->call(x::Login, u(kUserPin).c_str(), u"")},
        {"Login in a new session", sessionCopy()->call(x::Login, u(kUserPin).c_str(), u"")},
        {"ChangeCardPasswd", first->call(x::ChangeCardPasswd, u(kUserPin).c_str(), u"654321", 0)},
    };
    for (const auto& c : waiting) EXPECT_EQ(c.result, kPinTriesWait) << c.what;
    const std::string text = utf8(first->call(x::GetErrorMsg));
    EXPECT_NE(text.find("too many wrong PINs"), std::string::npos) << text;
    EXPECT_EQ(first->call(x::SignPKCS7, u"x"), kUserNotLoggedIn);
}

}  // namespace
}  // namespace lumivane::test
