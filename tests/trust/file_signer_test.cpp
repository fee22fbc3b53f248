/*
 * Runs checkFileSignature on component files built in memory, and simpleDisplayName on X.509
 * names. Before each test the fixture writes the trust anchors and sets the signer policy; check()
 * then writes the given bytes to a file, runs the signature check and can hand back the serial
 * line it printed. Rejected files come from damaging one genuine signed file, from signing with an
 * unsuitable certificate, from building the signature in another form, or from having none. Keys
 * and certificates are shared between the tests, while folder and policy belong to a single test.
 */
#include "trust/file_signer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "trust/appended_signature.h"
#include "trust_fixtures.h"

namespace lumivane {
namespace {

using testing::CertProfile;
using testing::Identity;
using testing::makeIdentity;
using testing::signedFile;

// The PKI of the signature cases: an accepted CA that is a trust anchor, an anchor whose name is
// not accepted, and a CA that is not an anchor at all, each with code-signing certificates.
struct Pki {
    // Issuers must stay above the certificates they sign: members are initialised in declaration
    // order, and the signers below pass the address of an issuer whose name and key makeIdentity
    // reads at once.
    Identity accepted = makeIdentity({"Lumivane Code Signing CA", 1, true});
    Identity unaccepted = makeIdentity({"Some Other Root", 2, true});
    Identity foreign = makeIdentity({"Lumivane Code Signing CA", 3, true});  // same name, other key
    Identity signer = makeIdentity({"Lumivane Components", 0x1234, false, true}, &accepted);
    Identity notCodeSigning = makeIdentity({"Lumivane Mail", 5, false, false}, &accepted);
    Identity unacceptedSigner = makeIdentity({"Other Components", 6}, &unaccepted);
    // The issuer name reads exactly like the accepted one, so a check of the name alone would
    // pass. The chain fails because the anchor of that name holds another key.
    Identity foreignSigner = makeIdentity({"Forged Components", 7}, &foreign);
};

// The literal is split because E is a hex digit and would be drawn into the escape before it. The
// content is 29 + 5000 = 5029 bytes long, so index 100 in the tampering case falls among the z's.
const std::string kContent = "\x7f" "ELF component library bytes " + std::string(5000, 'z');

// Works on a copy, so the caller's string stays intact. Flipping the lowest bit is sure to change
// the byte, for example z (0x7a) to 0x7b; index must be below the size.
std::string flipByte(std::string bytes, size_t index) {
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return bytes;
}

// A signature that embeds its content instead of leaving it detached.
std::string embeddedSignature(const std::string& content, const Identity& signer) {
    auto bio = memoryBio(content);
    // Without CMS_DETACHED the content goes inside the signature. CMS_BINARY keeps the bytes as
    // they are, with no translation of line ends.
    CmsPtr cms(CMS_sign(signer.cert.get(), signer.key.get(), nullptr, bio.get(), CMS_BINARY));
    BioPtr out(BIO_new(BIO_s_mem()));
    i2d_CMS_bio(out.get(), cms.get());
    return appendSignature(content, bioBytes(out.get()));
}

class FileSignerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The unaccepted CA is in this file and the foreign one is not, so their signers are
        // refused for different reasons: an issuer name without an accepted fragment, and no chain
        // to an anchor.
        testing::writeFile(dir_ / "anchors.pem", testing::certificatePem(pki_.accepted.cert.get()) +
                                                     testing::certificatePem(pki_.unaccepted.cert.get()));
        policy_ = {dir_ / "anchors.pem", {"Code Signing", "Corvelle"}};
    }

    // Checks `bytes` as a component file; the serial line, if any, goes to `serial`.
    bool check(const std::string& bytes, std::string* serial = nullptr) {
        testing::writeFile(dir_ / "VESKCARD.dll", bytes);
        std::FILE* out = std::tmpfile();
        const bool ok = checkFileSignature(dir_ / "VESKCARD.dll", policy_, out);
        if (serial) {
            // The stream was just written to, so it must be repositioned before it can be read,
            // here to its first line.
            std::rewind(out);
            // When nothing was written, fgets returns null and the caller gets an empty string.
            char line[256] = {};
            *serial = std::fgets(line, sizeof line, out) ? line : "";
        }
        std::fclose(out);
        return ok;
    }

    static inline Pki pki_;
    testing::TempFolder dir_;
    SignerPolicy policy_;
};

TEST_F(FileSignerTest, SignatureCases) {
    const std::string genuine = signedFile(kContent, pki_.signer);
    const size_t signatureStart = kContent.size();
    // Counts back from the end of content, signature, trailer, magic. The offset fits this one
    // string only: signing again gives a new ECDSA signature, whose encoded length can differ.
    const size_t trailerStart = genuine.size() - kSignatureMagic.size() - kSignatureTrailerSize;
    const struct {
        const char* label;
        // Called when the loop reaches the case. The lambdas hold the locals above by reference,
        // so they must not outlive this test.
        std::function<std::string()> file;
        bool valid;
    } cases[] = {
        {"genuine", [&] { return genuine; }, true},
        {"signed empty content", [&] { return signedFile("", pki_.signer); }, true},
        {"unsigned", [&] { return kContent; }, false},
        {"empty file", [&] { return std::string(); }, false},
        {"content tampered", [&] { return flipByte(genuine, 100); }, false},
        {"content one byte longer", [&] { return "x" + genuine; }, false},
        {"signature bytes tampered", [&] { return flipByte(genuine, trailerStart - 20); }, false},
        {"signature over other content",
         [&] { return kContent + signedFile("other", pki_.signer).substr(5); }, false},
        {"signed by a CA outside the anchors", [&] { return signedFile(kContent, pki_.foreignSigner); }, false},
        {"issuer anchored but not accepted", [&] { return signedFile(kContent, pki_.unacceptedSigner); }, false},
        {"not a code-signing certificate", [&] { return signedFile(kContent, pki_.notCodeSigning); }, false},
        {"signer certificate left out", [&] {
             auto bio = memoryBio(kContent);
             // CMS_NOCERTS drops the signer certificate that CMS_sign otherwise embeds. Key and
             // content are the right ones, so the missing certificate is what this case tests.
             CmsPtr cms(CMS_sign(pki_.signer.cert.get(), pki_.signer.key.get(), nullptr, bio.get(),
                                 CMS_DETACHED | CMS_BINARY | CMS_NOCERTS));
             BioPtr out(BIO_new(BIO_s_mem()));
             i2d_CMS_bio(out.get(), cms.get());
             return appendSignature(kContent, bioBytes(out.get()));
         }, false},
        {"embedded content instead of detached", [&] { return embeddedSignature(kContent, pki_.signer); }, false},
        {"unparsable signature", [&] { return appendSignature(kContent, std::string(300, '\x30')); }, false},
        {"trailer of another signature kind", [&] {
             auto bytes = genuine;
             bytes[trailerStart + 2] = 1;
             return bytes;
         }, false},
        {"length beyond the file", [&] {
             auto bytes = genuine;
             // The length is big-endian in trailer bytes 8 to 11, so this raises it to at least
             // 0x7f000000, over two billion bytes.
             bytes[trailerStart + 8] = 0x7f;
             return bytes;
         }, false},
        {"length of zero", [&] {
             auto bytes = genuine;
             for (size_t i = 8; i < 12; ++i) bytes[trailerStart + i] = 0;
             return bytes;
         }, false},
        {"length one short", [&] {
             auto bytes = genuine;
             // A length of 0x0345 would become 0x0344. A last byte of 0 would wrap to 0xff, which
             // is a wrong length as well.
             bytes[trailerStart + 11] = static_cast<char>(bytes[trailerStart + 11] - 1);
             return bytes;
         }, false},
        {"magic damaged", [&] { return flipByte(genuine, genuine.size() - 2); }, false},
        {"magic alone", [&] { return std::string(kSignatureMagic); }, false},
        {"signature moved before the content", [&] {
             // Trailer and file size stay as they were, but the bytes just before the trailer are
             // now z's from the content.
             return genuine.substr(signatureStart, trailerStart - signatureStart) + kContent +
                    genuine.substr(trailerStart);
         }, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.file()), c.valid) << c.label;
    }
}

TEST_F(FileSignerTest, ValidSignatureWritesTheSignerSerial) {
    std::string serial;
    ASSERT_TRUE(check(signedFile(kContent, pki_.signer), &serial));
    // The serial 0x1234 is printed as hex bytes, each followed by a space, hence the blank before
    // the line end.
    EXPECT_EQ(serial, "Serial Number: 12 34 \n");
    serial.clear();
    EXPECT_FALSE(check(kContent, &serial));
    EXPECT_EQ(serial, "") << "nothing is written for a file without a valid signature";
}

TEST_F(FileSignerTest, MissingOrEmptyAnchorsAcceptNothing) {
    const auto genuine = signedFile(kContent, pki_.signer);
    policy_.trustAnchorsFile = dir_ / "missing.pem";
    EXPECT_FALSE(check(genuine));
    testing::writeFile(dir_ / "empty.pem", "");
    policy_.trustAnchorsFile = dir_ / "empty.pem";
    EXPECT_FALSE(check(genuine));
    // Brings back the good anchors, so that the empty fragment list is the one thing left to
    // refuse the file.
    policy_ = {dir_ / "anchors.pem", {}};
    EXPECT_FALSE(check(genuine)) << "no accepted issuer fragment";
}

TEST(SimpleDisplayName, TakesTheFirstNamePartInWindowsOrder) {
    const struct {
        // A vector keeps the parts in the order given, which lets the first case show that CN wins
        // although O and OU come before it.
        std::vector<std::pair<const char*, const char*>> parts;
        std::optional<std::string> expected;
    } cases[] = {
        {{{"O", "Org"}, {"OU", "Unit"}, {"CN", "Common"}}, "Common"},
        {{{"O", "Org"}, {"OU", "Unit"}}, "Unit"},
        {{{"C", "TW"}, {"O", "Org"}}, "Org"},
        {{{"emailAddress", "ca@example.org"}}, "ca@example.org"},
        {{{"C", "TW"}}, std::nullopt},
        {{{"CN", "憑證中心"}}, "憑證中心"},
    };
    for (const auto& c : cases) {
        OpenSslPtr<X509_NAME, X509_NAME_free> name(X509_NAME_new());
        for (const auto& [field, value] : c.parts) {
            X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
        }
        EXPECT_EQ(simpleDisplayName(name.get()), c.expected);
    }
}

}  // namespace
}  // namespace lumivane
