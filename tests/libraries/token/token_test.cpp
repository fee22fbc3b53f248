// The token core against SoftHSM2 tokens made per test; every signature is checked by the
// openssl command against the test CA, never by the code under test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "common/openssl_ptr.h"
#include "soft_token.h"
#include "token/token.h"

namespace lumivane::test {
namespace {

using namespace lumivane::token;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// command started next reads all of it.
void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives empty bytes, not an error.
Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

X509Ptr readCertificate(const std::string& pemPath) {
    BioPtr bio(BIO_new_file(pemPath.c_str(), "r"));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives each test a fresh token with an open session that is not logged in; tests that need
// private keys call logIn first. The members depend on each other in the order they are declared:
// login on session, session on module, module on the token's folder.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs, then on empty
        // members.
        if (!softTokenToolsPresent()) GTEST_SKIP() << "SoftHSM2, pkcs11-tool or openssl is not installed";
        token_ = std::make_unique<SoftToken>();
        ASSERT_TRUE(token_->ready());
        Error error;
        // The token must exist before the module loads, since SoftHSM2 finds its folder through
        // the SOFTHSM2_CONF that SoftToken sets.
        module_ = Module::load(kSoftHsmModule, error);
        ASSERT_TRUE(module_) << error.message;
        auto slot = module_->firstSlotWithToken(error);
        ASSERT_TRUE(slot) << error.message;
        session_ = Session::open(module_, *slot, true, error);
        ASSERT_TRUE(session_.isOpen()) << error.message;
    }
    // Undoes SetUp backwards: the login ends while its session is open, the session closes while
    // the module is held, and the token's folder and environment go last.
    void TearDown() override {
        login_ = Login();
        session_ = Session();
        module_.reset();
        token_.reset();
    }
    // The login is kept in the fixture, so it outlasts this call and holds until login_.logout()
    // or TearDown. The ASSERT leaves only this helper, not the calling test.
    void logIn() {
        Error error;
        login_ = Login::user(session_, kUserPin, error);
        ASSERT_TRUE(login_.active()) << error.message;
    }
    // Returns the first pair of the wanted kind. It needs logIn first, because private keys are
    // hidden before that; with no match it records a failure and returns an empty entry.
    CertificateWithKey signer(KeyKind kind) {
        Error error;
        auto all = findCertificatesWithKeys(session_, error);
        for (auto& entry : all)
            if (entry.key.kind == kind) return entry;
        ADD_FAILURE() << "no signer of that kind";
        return {};
    }
    std::string path(const std::string& name) const { return token_->folder() + "/" + name; }

    std::unique_ptr<SoftToken> token_;
    std::shared_ptr<Module> module_;
    Session session_;
    Login login_;
};

// A known code is shown by name and hex value. A vendor code is shown as its distance from
// CKR_VENDOR_DEFINED, so 0x80000012 becomes +0x12, and an unknown code such as 0x7777 stands in
// for its own name.
TEST(TokenErrors, CheckTurnsEveryReturnValueIntoCodeAndMessage) {
    struct Case {
        CK_RV rv;
        const char* message;
    } cases[] = {
        {CKR_PIN_INCORRECT, "C_Login: CKR_PIN_INCORRECT (0xA0)"},
        {CKR_PIN_LOCKED, "C_Login: CKR_PIN_LOCKED (0xA4)"},
        {CKR_TOKEN_NOT_PRESENT, "C_Login: CKR_TOKEN_NOT_PRESENT (0xE0)"},
        {CKR_VENDOR_DEFINED + 0x12, "C_Login: CKR_VENDOR_DEFINED+0x12 (0x80000012)"},
        {0x7777, "C_Login: CKR_0x7777 (0x7777)"},
    };
    for (const auto& c : cases) {
        Error error;
        EXPECT_FALSE(check(c.rv, "C_Login", error));
        EXPECT_EQ(error.code, c.rv);
        EXPECT_EQ(error.message, c.message);
    }
    // Success has to leave the error as it was, so a fresh one still reads as ok.
    Error untouched;
    EXPECT_TRUE(check(CKR_OK, "C_Login", untouched));
    EXPECT_TRUE(untouched.ok());
}

TEST(TokenModule, PathsThatAreNoModuleAreRefused) {
    TempFolder folder;
    writeText(folder / "text.so", "not a library");
    // The cases are a path that does not exist, a text file, the file named by the macro and a
    // folder. All must give the same code and name the path in the message.
    const std::string cases[] = {folder / "missing.so", folder / "text.so", LUMIVANE_NOT_A_MODULE, folder.path()};
    for (const auto& path : cases) {
        Error error;
        EXPECT_EQ(Module::load(path, error), nullptr) << path;
        EXPECT_EQ(error.code, kModuleNotLoaded) << path;
        EXPECT_NE(error.message.find(path), std::string::npos) << error.message;
    }
}

TEST_F(TokenTest, OneModulePerPathAndItsTokenIsListed) {
    Error error;
    // Loading the same path again must return the very same object as the fixture's, not a second
    // instance.
    EXPECT_EQ(Module::load(kSoftHsmModule, error), module_);
    auto slots = module_->slots(true, error);
    ASSERT_FALSE(slots.empty()) << error.message;
    auto info = module_->tokenInfo(session_.slot(), error);
    ASSERT_TRUE(info) << error.message;
    // PKCS #11 pads labels with blanks to 32 characters, so equality with the bare word shows that
    // tokenInfo trims them.
    EXPECT_EQ(info->label, "test");
    EXPECT_NE(info->flags & CKF_LOGIN_REQUIRED, 0u);
}

TEST_F(TokenTest, WrongPinIsRefusedAndTheRightOneLogsIn) {
    Error error;
    Login wrong = Login::user(session_, "000000", error);
    EXPECT_FALSE(wrong.active());
    EXPECT_EQ(error.code, CKR_PIN_INCORRECT);
    EXPECT_EQ(error.message, "C_Login: CKR_PIN_INCORRECT (0xA0)");
    // A refused PIN must leave the session logged out and usable, as the right PIN is tried on it
    // next.
    EXPECT_FALSE(session_.loggedIn());
    logIn();
    EXPECT_TRUE(session_.loggedIn());
    login_.logout();
    EXPECT_FALSE(session_.loggedIn());
}

TEST_F(TokenTest, PinChangeTakesEffect) {
    Error error;
    // A wrong old PIN must change nothing: the call after it still succeeds with kUserPin as the
    // old one. Neither call is preceded by a log-in.
    EXPECT_FALSE(setPin(session_, "999999", "654321", error));
    EXPECT_EQ(error.code, CKR_PIN_INCORRECT);
    error.clear();
    ASSERT_TRUE(setPin(session_, kUserPin, "654321", error)) << error.message;
    // Both logins here are temporaries that end with their statement, so the old PIN's attempt
    // leaves nothing behind for the new one.
    EXPECT_FALSE(Login::user(session_, kUserPin, error).active());
    error.clear();
    EXPECT_TRUE(Login::user(session_, "654321", error).active()) << error.message;
}

TEST_F(TokenTest, CertificatesArePairedWithTheirKeysById) {
    Error error;
    // Certificates are public objects, so all three show without a log-in.
    EXPECT_EQ(findCertificates(session_, error).size(), 3u);
    // Private keys are private objects: none is seen before the log-in.
    EXPECT_TRUE(findCertificatesWithKeys(session_, error).empty());
    logIn();
    auto pairs = findCertificatesWithKeys(session_, error);
    // Three certificates but two pairs: id 03 has no private key and is left out.
    ASSERT_EQ(pairs.size(), 2u) << error.message;
    EXPECT_EQ(pairs[0].certificate.id, pairs[0].key.id);
    EXPECT_EQ(pairs[1].certificate.id, pairs[1].key.id);
    // The session is logged in by now, so the error means that the key is absent, not that it is
    // hidden.
    const Bytes lone = {0x03};
    EXPECT_FALSE(findPrivateKey(session_, lone, error));
    EXPECT_EQ(error.code, kNoPrivateKey);
}

TEST_F(TokenTest, RawSignaturesVerifyWithOpenssl) {
    logIn();
    const std::string data = path("data.txt");
    writeText(data, "text to sign");
    // The hash is varied apart from the key. SHA-512 with the P-256 key gives 64 bytes where the
    // curve takes 32; ECDSA uses the leftmost 32, and signer and verifier must agree on that.
    struct Case {
        KeyKind kind;
        HashAlgorithm hash;
        const char* dgst;
    } cases[] = {
        {KeyKind::rsa, HashAlgorithm::sha256, "-sha256"}, {KeyKind::rsa, HashAlgorithm::sha1, "-sha1"},
        {KeyKind::rsa, HashAlgorithm::sha384, "-sha384"}, {KeyKind::rsa, HashAlgorithm::sha512, "-sha512"},
        {KeyKind::ec, HashAlgorithm::sha256, "-sha256"},  {KeyKind::ec, HashAlgorithm::sha512, "-sha512"},
    };
    for (const auto& c : cases) {
        auto pair = signer(c.kind);
        Error error;
        auto signature = signData(session_, pair.key, c.hash, bytesOf("text to sign"), error);
        ASSERT_TRUE(signature) << error.message;
        writeBytes(path("signature"), *signature);
        const std::string cert = c.kind == KeyKind::rsa ? testPki().rsaCert : testPki().ecCert;
        // The public key is taken from the certificate file, not from the token, so the check does
        // not lean on the code under test. A shell is used for the redirection.
        runOk({"sh", "-c", "openssl x509 -in '" + cert + "' -pubkey -noout > '" + path("public.pem") + "'"});
        // For EC keys openssl expects a DER-encoded signature, while PKCS #11 mechanisms return
        // the two bare numbers, so signData must deliver the DER form.
        EXPECT_TRUE(runOk({"openssl", "dgst", c.dgst, "-verify", path("public.pem"), "-signature", path("signature"), data}))
            << c.dgst;
    }
}

TEST_F(TokenTest, DigestOfTheWrongLengthIsRefusedBeforeTheToken) {
    logIn();
    Error error;
    // 20 bytes is the length of a SHA-1 digest; SHA-256 needs 32. The code must be kBadInput, not
    // a return value of the module.
    const Bytes shortDigest(20, 0x11);
    EXPECT_FALSE(signDigest(session_, signer(KeyKind::rsa).key, HashAlgorithm::sha256, shortDigest, error));
    EXPECT_EQ(error.code, kBadInput);
}

TEST_F(TokenTest, CmsSignaturesVerifyAgainstTheCa) {
    logIn();
    // The bytes beyond ASCII show whether the content passes through signing and verifying
    // unchanged.
    const std::string content = "Signed text \xE7\xB0\xBD\xE7\xAB\xA0";
    writeText(path("content"), content);
    for (KeyKind kind : {KeyKind::rsa, KeyKind::ec}) {
        auto pair = signer(kind);
        X509Ptr certificate = readCertificate(kind == KeyKind::rsa ? testPki().rsaCert : testPki().ecCert);
        for (bool detached : {false, true}) {
            Error error;
            CmsOptions options;
            options.detached = detached;
            // The two forms also take different ways in: detached reads the content from a file,
            // attached gets it from memory.
            auto der = detached ? signCmsFile(session_, pair.key, certificate.get(), path("content"), options, error)
                                : signCms(session_, pair.key, certificate.get(), bytesOf(content), options, error);
            ASSERT_TRUE(der) << error.message;
            writeBytes(path("signature.p7s"), *der);
            std::vector<std::string> verify = {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                               path("signature.p7s"), "-CAfile", testPki().caCert, "-out", path("out")};
            // A detached signature does not carry the content, so openssl has to be given the
            // file; for an attached one it takes the content out of the signature.
            if (detached) verify.insert(verify.end(), {"-content", path("content")});
            EXPECT_TRUE(runOk(verify)) << (detached ? "detached" : "attached");
            EXPECT_EQ(readText(path("out")), content);
            std::string printed;
            runOk({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", path("signature.p7s")}, &printed);
            EXPECT_NE(printed.find("signingTime"), std::string::npos);
        }
    }
}

TEST_F(TokenTest, KeyPairMadeOnTheTokenGivesARequestAndAcceptsItsCertificate) {
    logIn();
    for (KeyKind kind : {KeyKind::rsa, KeyKind::ec}) {
        Error error;
        KeySpec spec;
        spec.kind = kind;
        // Both key pairs stay on the token during this test, so each gets its own id: 42 01 for
        // RSA and 42 02 for EC.
        const Bytes id = {0x42, static_cast<unsigned char>(kind == KeyKind::rsa ? 1 : 2)};
        auto generated = generateKeyPair(session_, spec, id, "new", error);
        ASSERT_TRUE(generated) << error.message;
        auto csr = makeCsr(session_, *generated, "/CN=Made On Token/O=Lumivane Test", HashAlgorithm::sha256, error);
        ASSERT_TRUE(csr) << error.message;
        writeBytes(path("request.der"), *csr);
        // This checks the request's own signature, which proves that the token's private key
        // matches the public key in the request.
        ASSERT_TRUE(runOk({"openssl", "req", "-verify", "-noout", "-inform", "DER", "-in", path("request.der")}));
        ASSERT_TRUE(runOk({"openssl", "x509", "-req", "-inform", "DER", "-in", path("request.der"), "-CA", testPki().caCert,
                           "-CAkey", testPki().caKey, "-set_serial", "77", "-days", "5", "-outform", "DER", "-out",
                           path("issued.der")}));
        const Bytes issued = readBytes(path("issued.der"));
        // The id is looked up from the public key alone and then used for the import, so the
        // certificate can only pair with its key if the lookup is right.
        auto found = findKeyIdForPublicKey(session_, generated->publicKeyInfo, error);
        ASSERT_TRUE(found) << error.message;
        EXPECT_EQ(*found, id);
        ASSERT_TRUE(importCertificate(session_, issued, *found, "issued", error)) << error.message;
        auto pairs = findCertificatesWithKeys(session_, error);
        EXPECT_TRUE(std::any_of(pairs.begin(), pairs.end(), [&](auto& p) { return p.certificate.der == issued; }));
    }
}

TEST_F(TokenTest, ImportedPrivateKeysSign) {
    logIn();
    struct Case {
        std::string key, cert;
    } cases[] = {{testPki().rsaKey, testPki().rsaCert}, {testPki().ecKey, testPki().ecCert}};
    for (const auto& c : cases) {
        BioPtr bio(BIO_new_file(c.key.c_str(), "r"));
        EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(key);
        Error error;
        // Both rounds use the same id, which works because the objects are destroyed at the end of
        // each round.
        const Bytes id = {0x77};
        auto stored = importPrivateKey(session_, key.get(), id, "imported", error);
        ASSERT_TRUE(stored) << error.message;
        auto signature = signData(session_, *stored, HashAlgorithm::sha256, bytesOf("imported"), error);
        ASSERT_TRUE(signature) << error.message;
        writeText(path("data"), "imported");
        writeBytes(path("signature"), *signature);
        runOk({"sh", "-c", "openssl x509 -in '" + c.cert + "' -pubkey -noout > '" + path("public.pem") + "'"});
        EXPECT_TRUE(runOk({"openssl", "dgst", "-sha256", "-verify", path("public.pem"), "-signature", path("signature"),
                           path("data")}));
        ASSERT_TRUE(destroyObjectsWithId(session_, id, error)) << error.message;
        // Nothing may be left under the id, or the next round could find the earlier key.
        EXPECT_FALSE(findPrivateKey(session_, id, error));
    }
}

TEST_F(TokenTest, RemovedTokenFailsTheNextCallWithoutCrashing) {
    logIn();
    auto pair = signer(KeyKind::rsa);
    token_->remove();
    Error error;
    auto signature = signData(session_, pair.key, HashAlgorithm::sha256, bytesOf("after removal"), error);
    Error status;
    // Any one sign is enough: signing fails, the token's information is refused, or the session is
    // no longer alive. The later questions are asked only if signing still worked.
    const bool gone = !signature || !module_->tokenInfo(session_.slot(), status) || !session_.alive(status);
    EXPECT_TRUE(gone) << "the removed token still answers";
    // A failed signature must also say why, whichever call noticed the removal.
    if (!signature) {
        EXPECT_FALSE(error.message.empty());
    }
}

// NSS's softoken keeps some of what C_Initialize allocates after C_Finalize (its allocations
// show with frames inside the unloaded softoken only): LeakSanitizer ignores what is allocated
// while the softoken is in use. The core's own paths are checked with SoftHSM2 above.
struct SoftokenLeaksIgnored {
#ifdef __SANITIZE_ADDRESS__
    // The two calls must balance, so they sit in a constructor and destructor; an ASSERT that
    // leaves the test early still turns leak tracking back on.
    SoftokenLeaksIgnored() { __lsan_disable(); }
    ~SoftokenLeaksIgnored() { __lsan_enable(); }
#endif
};

TEST(TokenNssSoftoken, LibraryParametersOpenItsDatabase) {
    const std::string softoken = LUMIVANE_NSS_SOFTOKEN;
    // runProgram is used here and not runOk, since a missing certutil should skip the test, not
    // fail it.
    if (!std::filesystem::exists(softoken) || runProgram({"sh", "-c", "command -v certutil"}) != 0)
        GTEST_SKIP() << "NSS's softoken or certutil (libnss3-tools) is not installed";
    // Declared before the module and session, so it is destroyed after them. Without
    // AddressSanitizer the type is empty, hence maybe_unused.
    [[maybe_unused]] SoftokenLeaksIgnored ignored;
    TempFolder folder;
    ASSERT_TRUE(runOk({"certutil", "-N", "-d", "sql:" + folder.path(), "--empty-password"}));
    ModuleOptions options;
    // The softoken learns its database from this string, passed on through the module options; the
    // folder and the "sql:" prefix must match those given to certutil above.
    options.libraryParameters =
        "configdir='sql:" + folder.path() + "' certPrefix='' keyPrefix='' secmod='secmod.db' flags=";
    Error error;
    auto module = Module::load(softoken, error, options);
    ASSERT_TRUE(module) << error.message;
    // The database's token; with an empty password it needs no log-in.
    std::optional<CK_SLOT_ID> database;
    bool loginRequired = false;
    // The softoken offers more than one token, so the slot is chosen by label and not by position.
    for (const auto& slot : module->slots(true, error)) {
        auto info = module->tokenInfo(slot.id, error);
        if (info && info->label == "NSS Certificate DB") {
            database = slot.id;
            loginRequired = (info->flags & CKF_LOGIN_REQUIRED) != 0;
        }
    }
    ASSERT_TRUE(database) << error.message;
    Session session = Session::open(module, *database, true, error);
    ASSERT_TRUE(session.isOpen()) << error.message;
    Login login;
    if (loginRequired) {
        login = Login::user(session, "", error);
        ASSERT_TRUE(login.active()) << error.message;
    }
    BioPtr bio(BIO_new_file(testPki().rsaKey.c_str(), "r"));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Key and certificate are stored under the same id, which is what makes them the single pair
    // expected below.
    const Bytes id = {0x01};
    auto stored = importPrivateKey(session, key.get(), id, "nss key", error);
    ASSERT_TRUE(stored) << error.message;
    ASSERT_TRUE(importCertificate(session, readBytes(testPki().rsaCertDer), id, "nss cert", error)) << error.message;
    auto pairs = findCertificatesWithKeys(session, error);
    ASSERT_EQ(pairs.size(), 1u) << error.message;
    X509Ptr certificate = readCertificate(testPki().rsaCert);
    // Default options give an attached signature, so the verification below needs no -content.
    auto der = signCms(session, pairs[0].key, certificate.get(), bytesOf("in NSS"), {}, error);
    ASSERT_TRUE(der) << error.message;
    writeBytes(folder / "signature.p7s", *der);
    EXPECT_TRUE(runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", folder / "signature.p7s", "-CAfile",
                       testPki().caCert, "-out", folder / "out"}));
    EXPECT_EQ(readText(folder / "out"), "in NSS");
    // Closed by hand, login first and module last, so that the test has let go of the database
    // before certutil opens it.
    login = Login();
    session = Session();
    module.reset();
    // The key went into the database folder, where certutil sees it.
    std::string keys;
    runOk({"certutil", "-K", "-d", "sql:" + folder.path()}, &keys);
    EXPECT_NE(keys.find("nss key"), std::string::npos) << keys;
}

// The wrong-PIN rule on a clock of the test's own: free tries, then a wait that doubles with
// every further wrong PIN up to the longest, and a right PIN that starts anew.
TEST(PinTries, WaitsGrowAfterTheFreeTriesAndARightPinEndsThem) {
    token::PinPolicy policy;
    policy.freeTries = 3;
    policy.firstLockMs = 30'000;
    policy.longestLockMs = 100'000;
    token::PinTries tries;
    // Each time is the moment the wait before it runs out: 20 + 30,000 = 30,020, then + 60,000 =
    // 90,020, then + 100,000 = 190,020.
    const struct {
        int64_t at;
        bool wrong;
        int64_t waitAfter;  // what pinWaitMs says just after
    } steps[] = {
        {0, true, 0},
        {10, true, 0},
        {20, true, 30'000},        // the third wrong PIN
        {30'020, true, 60'000},    // tried as soon as allowed: twice as long
        {90'020, true, 100'000},   // 120 s, but no longer than the longest
        {190'020, true, 100'000},
        {290'020, false, 0},       // the right PIN
        {290'030, true, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        // Asked before the try is counted: a wait must be over at its exact end, not a millisecond
        // later.
        EXPECT_EQ(token::pinWaitMs(tries, step.at), 0);
        token::countPinTry(tries, step.wrong, step.at, policy);
        EXPECT_EQ(token::pinWaitMs(tries, step.at), step.waitAfter);
    }
    // With the wrong PIN at 290,030 these make three, so the lock is the first one again, 30,000
    // and not 100,000: 1 ms is left at 329,999 and none at 330,000.
    token::countPinTry(tries, true, 300'000, policy);
    token::countPinTry(tries, true, 300'000, policy);
    EXPECT_EQ(token::pinWaitMs(tries, 300'000 + 29'999), 1);
    EXPECT_EQ(token::pinWaitMs(tries, 300'000 + 30'000), 0);
    // Only codes about the PIN that was entered count as a wrong try; an already locked PIN or a
    // removed device does not.
    for (const unsigned long code : {CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE}) EXPECT_TRUE(token::isWrongPin(code));
    for (const unsigned long code : {CKR_OK, CKR_PIN_LOCKED, CKR_DEVICE_REMOVED}) EXPECT_FALSE(token::isWrongPin(code));
}

}  // namespace
}  // namespace lumivane::test
