// The library's export list, its errors, machine texts, hashes and password encryption.
#include <dlfcn.h>

#include <atomic>
#include <thread>

#include <openssl/evp.h>

#include "capi/exports.h"
#include "capi_component.h"
#include "common/base64.h"
#include "fixtures/fixture_exports.h"
#include "platform/paths.h"
#include "platform/sealed_copy.h"

// Every line of the agent's export list redeclares the library's own export: a name, argument
// kind or result kind that differs does not compile.
#undef FIXTURE_NUMBER
#undef FIXTURE_TEXT
#undef FIXTURE_OMISSIBLE
#define FIXTURE_NUMBER(Name, ...) extern "C" int32_t Name(FIXTURE_PARAMS(__VA_ARGS__));
#define FIXTURE_TEXT(Name, ...) extern "C" const char16_t* Name(FIXTURE_PARAMS(__VA_ARGS__));
// Not undefined between the two inclusions of the list, so lines wrapped in it count for the
// declarations and for the names alike.
#define FIXTURE_OMISSIBLE(line) line
#include "fixtures/capi_exports.inc"
#undef FIXTURE_NUMBER
#undef FIXTURE_TEXT

namespace lumivane::test::capi {
namespace {

// Built from the same list as the declarations above, with each name turned into a string, so a
// line added to the list is looked up in the library without further work here.
const char* const kExportNames[] = {
#define FIXTURE_NUMBER(Name, ...) #Name,
#define FIXTURE_TEXT(Name, ...) #Name,
#include "fixtures/capi_exports.inc"
#undef FIXTURE_NUMBER
#undef FIXTURE_TEXT
};

// dlsym is given the bare name, so an export that lost its C linkage would not be found even
// though it compiles. RTLD_NOW makes an unresolved symbol fail at dlopen rather than at some later
// call.
TEST(CapiExports, EveryExportOfTheListIsFoundByItsPlainName)
{
    const std::string path = componentFolder() + "/VESKCapiATL.dll";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : kExportNames) EXPECT_NE(dlsym(handle, name), nullptr) << name;
    // The loop above cannot notice a line that vanished from the list; this count does, and has to
    // change along with the list.
    EXPECT_EQ(std::size(kExportNames), 92u);
    dlclose(handle);
}

using CapiErrors = CapiComponentTest;

TEST_F(CapiErrors, UnsupportedExportsAnswerOneCodeWithAMessage)
{
    // The exports differ in their arguments, so each call is wrapped in a function without any.
    // The name beside it must be spelled as the export is, since the error message is expected to
    // end with it.
    const std::vector<std::pair<std::string, std::function<int32_t()>>> numbers = {
        {"GetPortEx", [&] { return call(x::GetPortEx); }},
        {"FireFoxCom", [&] { return call(x::FireFoxCom); }},
        {"SavePdf", [&] { return call(x::SavePdf); }},
        {"ShowPdf", [&] { return call(x::ShowPdf); }},
        {"DeletePdf", [&] { return call(x::DeletePdf); }},
        {"SetCommunityType", [&] { return call(x::SetCommunityType, 1); }},
        {"DecryptPdf", [&] { return call(x::DecryptPdf, u"a.pdf", 0); }},
    };
    for (const auto& [name, invoke] : numbers) {
        EXPECT_EQ(invoke(), 1001) << name;
        // The code is read before the message, which must still be there afterwards: reading an
        // error does not clear it.
        EXPECT_EQ(errorCode(), 1001) << name;
        EXPECT_EQ(errorMessage(), "not supported by this component: " + name);
    }
    // An export that answers text has no number to return, so the failure shows as an empty text
    // and the code comes from GetErrorCode alone.
    const std::vector<std::pair<std::string, std::function<std::u16string()>>> texts = {
        {"GetUrl", [&] { return call(x::GetUrl); }},
        {"GetPdfFileName", [&] { return call(x::GetPdfFileName); }},
        {"XMLCAPI_IFXSign", [&] { return call(x::XMLCAPI_IFXSign, u"a", u"b", u"c", u"d", 0, 0); }},
        {"ExportMobileFromIE", [&] { return call(x::ExportMobileFromIE, u"a", u"b", 0, 0); }},
        {"ExportMobileFromPfx", [&] { return call(x::ExportMobileFromPfx, u"a", u"b", u"c", 0, 0); }},
    };
    for (const auto& [name, invoke] : texts) {
        EXPECT_EQ(invoke(), u"") << name;
        EXPECT_EQ(errorCode(), 1001) << name;
        EXPECT_EQ(errorMessage(), "not supported by this component: " + name);
    }
}

TEST_F(CapiErrors, TheAgentsCodesAreKeptUntilTheNextCallThatWorks)
{
    // The two codes are kept apart: storing 0 as the CAPI code leaves the 42 in place.
    // SetErrorCode itself answers 0, which says that it worked and is not the code it stored.
    EXPECT_EQ(call(x::SetErrorCode, 42), 0);
    EXPECT_EQ(call(x::SetCapiErrorCode, 0), 0);
    EXPECT_EQ(errorCode(), 42);
    EXPECT_EQ(call(x::GetCapiErrorCode), 0);
    call(x::GetImportedPfxFilePath);  // a call that only reads keeps the code...
    EXPECT_EQ(errorCode(), 42);
    EXPECT_EQ(call(x::GetOSName).empty(), false);
    EXPECT_EQ(errorCode(), 0);  // ...a call that works clears it
}

TEST_F(CapiErrors, AFailureGivesTheLowerLayersDetail)
{
    // CheckPfxFile answers its code as text, where the other text exports tested here answer an
    // empty text on failure. The same 1003 is then read back as a number, and the CAPI code holds
    // the system's errno for the missing file.
    EXPECT_EQ(u8(call(x::CheckPfxFile, u"/no/such/file.pfx", u"x")), "1003");
    EXPECT_EQ(errorCode(), 1003);
    EXPECT_NE(errorMessage().find("/no/such/file.pfx"), std::string::npos);
    EXPECT_EQ(call(x::GetCapiErrorCode), ENOENT);
    EXPECT_EQ(u8(call(x::GetCapiErrorMsg)), std::strerror(ENOENT));
}

TEST_F(CapiErrors, MachineTexts)
{
    EXPECT_EQ(u8(call(x::GetUserHomePath)), home_.path());
    EXPECT_FALSE(call(x::GetOSName).empty());
    const std::string mac = u8(call(x::GetMacAddress));
    // An empty address is accepted, as a machine may have none to give. Otherwise 17 characters
    // are six bytes of two digits and five separators: 6 * 2 + 5.
    if (!mac.empty()) {
        EXPECT_EQ(mac.size(), 17u) << mac;
    }
}

using CapiHash = CapiComponentTest;

TEST_F(CapiHash, TextsAndFilesHashLikeOpenssl)
{
    // Characters outside ASCII make the encoding matter: the file holds UTF-8, so Hash matches
    // openssl only if it hashes the text as UTF-8 too.
    const std::string data = "Grüße, 世界";
    const std::string path = file("data.txt");
    writeFileAtomically(path, data);
    // Several numbers name one algorithm: 0, 2 and 256 all give SHA-256, 1 and 0x8004 give SHA-1,
    // and 4 and 512 give SHA-512.
    const struct {
        int32_t number;
        const char* opensslName;
    } rows[] = {{0, "sha256"}, {1, "sha1"}, {2, "sha256"}, {256, "sha256"}, {3, "sha384"}, {4, "sha512"},
                {0x8004, "sha1"}, {512, "sha512"}};
    for (const auto& row : rows) {
        // With -r openssl prints the digest first, then a space and the file name, so cutting at
        // the first space leaves the bare hex.
        std::string expected = openssl({"dgst", "-" + std::string(row.opensslName), "-r", path});
        expected = expected.substr(0, expected.find(' '));
        EXPECT_EQ(u8(call(x::Hash, w(data).c_str(), row.number)), expected) << row.number;
        EXPECT_EQ(u8(call(x::HashFile, w(path).c_str(), row.number)), expected) << row.number;
    }
}

TEST_F(CapiHash, BadInputs)
{
    const struct {
        std::u16string text;
        int32_t algorithm;
        bool isFile;
        int32_t code;
    } rows[] = {
        {u"", 0, false, 1002},     // empty data text
        {u"abc", 7, false, 1002},  // unknown algorithm
        {u"/no/such/file", 0, true, 1003},
        {u"/tmp", 0, true, 1004},  // a folder
    };
    for (const auto& row : rows) {
        // Both exports answer an empty text for any of these rows, so only the code tells a bad
        // argument (1002) from a missing file (1003) or a folder (1004).
        const auto answer = row.isFile ? call(x::HashFile, row.text.c_str(), row.algorithm)
                                       : call(x::Hash, row.text.c_str(), row.algorithm);
        EXPECT_EQ(answer, u"");
        EXPECT_EQ(errorCode(), row.code) << u8(row.text);
        EXPECT_FALSE(errorMessage().empty());
    }
}

using CapiSymmetric = CapiComponentTest;

// The documented format, opened here with OpenSSL alone.
std::string openSealed(const std::string& sealed, const std::string& password)
{
    // The layout is a 3-byte marker, 16 bytes of salt, a 12-byte nonce, the ciphertext and a
    // 16-byte tag.
    EXPECT_EQ(sealed.substr(0, 3), "LV1");
    const auto* salt = reinterpret_cast<const unsigned char*>(sealed.data()) + 3;
    const unsigned char* nonce = salt + 16;
    const unsigned char* cipher = nonce + 12;
    // The fixed parts take 47 bytes, so at least that many are needed. GCM does not pad: a text of
    // 5 bytes is sealed into 52, and 52 - 47 gives 5 again.
    const size_t cipherLength = sealed.size() - 3 - 16 - 12 - 16;
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, 16, 100000, EVP_sha256(), 32, key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string plain(cipherLength + 16, '\0');
    int n = 0, last = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
    // A null output buffer passes the marker as additional authenticated data. It has to go in
    // before the ciphertext, and without it the tag would not match.
    EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>("LV1"), 3);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, cipher, static_cast<int>(cipherLength));
    // The tag must be set before the final call, which compares it and gives 1 only when key,
    // nonce, marker and ciphertext all fit.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(cipher + cipherLength));
    const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    plain.resize(static_cast<size_t>(n + last));
    return plain;
}

TEST_F(CapiSymmetric, RoundTripAndTheDocumentedFormat)
{
    const std::u16string text = u"机密 data, Grüße";
    const std::u16string sealed = call(x::SymEncrypt, text.c_str(), u"pass phrase", 0, 0);
    ASSERT_FALSE(sealed.empty()) << errorMessage();
    // The Base64 is one line, without the breaks some encoders insert.
    EXPECT_EQ(sealed.find(u'\n'), std::u16string::npos);
    EXPECT_EQ(call(x::SymDecrypt, sealed.c_str(), u"pass phrase", 0, 0), text);
    const auto bytes = base64Decode(u8(sealed));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(openSealed(std::string(bytes->begin(), bytes->end()), "pass phrase"), u8(text));
    // Two encryptions of the same text differ (fresh salt and nonce).
    EXPECT_NE(call(x::SymEncrypt, text.c_str(), u"pass phrase", 0, 0), sealed);
}

TEST_F(CapiSymmetric, BadInputs)
{
    const std::u16string sealed = call(x::SymEncrypt, u"hello", u"right", 0, 0);
    auto bytes = *base64Decode(u8(sealed));
    // The last 16 bytes are the tag and the 5 bytes before them are the enciphered "hello", so
    // size - 20 is the second of those.
    bytes[bytes.size() - 20] ^= 1;  // one bit of the ciphertext
    const std::u16string changed = utf8ToUtf16(base64Encode(std::span<const uint8_t>(bytes)));
    // A wrong password and a changed ciphertext both fail the tag check and share 1020; input that
    // cannot be taken apart as a sealed text gives 1018.
    const struct {
        std::u16string text, password;
        bool encrypt;
        int32_t code;
    } rows[] = {
        {u"", u"pw", true, 1002},
        {u"hello", u"", true, 1002},
        {sealed, u"wrong", false, 1020},
        {changed, u"right", false, 1020},
        {u"not base64!", u"right", false, 1018},
        {u"QUJD", u"right", false, 1018},  // "ABC": too short to be ours
    };
    for (const auto& row : rows) {
        const auto answer = row.encrypt ? call(x::SymEncrypt, row.text.c_str(), row.password.c_str(), 0, 0)
                                        : call(x::SymDecrypt, row.text.c_str(), row.password.c_str(), 0, 0);
        EXPECT_EQ(answer, u"");
        EXPECT_EQ(errorCode(), row.code) << u8(row.text);
    }
}

}  // namespace
}  // namespace lumivane::test::capi

namespace lumivane::test::capi {
namespace {

using CapiThreads = CapiComponentTest;

// Sessions on several threads, each with its own copy of the library as the agent loads them
// (one caller at a time per copy), call at once: each gets its own answers.
TEST_F(CapiThreads, ConcurrentCallersGetTheirOwnTexts)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 3; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        // The rest is captured by reference and outlives them thanks to the joins below.
        threads.emplace_back([&, t] {
            ComponentBinding session;
            std::string error;
            // Each thread reads a sealed copy of its own, which gives it a separate instance of
            // the library. If the read fails, the load is not tried.
            const SealedCopyPtr copy = SealedCopy::read(componentFolder() + "/VESKCapiATL.dll", error);
            if (!copy || session.load(componentFolder(), "VESKCapiATL.dll", error, copy) != 1) {
                ++wrong;
                ADD_FAILURE() << "thread " << t << ": " << error;
                return;
            }
            const std::u16string text = u"thread " + utf8ToUtf16(std::to_string(t));
            // Each thread hashes a different text, so an answer that strayed over from another
            // session would not equal this one.
            const std::string expected = u8(session.call(x::Hash, text.c_str(), 2));
            for (int i = 0; i < 3; ++i) {
                if (u8(session.call(x::Hash, text.c_str(), 2)) != expected) ++wrong;
                const std::u16string sealed = session.call(x::SymEncrypt, text.c_str(), u"pw", 0, 0);
                if (session.call(x::SymDecrypt, sealed.c_str(), u"pw", 0, 0) != text) ++wrong;
                // The threads share this test's HOME, whose store is empty, so anything but 0 is
                // an error or a foreign certificate.
                if (const int count = session.call(x::GetIECertCount); count != 0) {
                    ++wrong;
                    ADD_FAILURE() << "thread " << t << ": GetIECertCount " << count << " "
                                  << u8(session.call(x::GetErrorMsg));
                }
            }
        });
    }
    // All threads must have ended before the count is read and before the locals they refer to go
    // away.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace lumivane::test::capi
