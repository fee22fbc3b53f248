#include "shell/firefox_override.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <climits>

#include "common/base64.h"
#include "support/firefox_support.h"

namespace lumivane {
namespace {

using test::makeCertificate;
using test::makeKey;
using Bytes = std::vector<uint8_t>;

Bytes issuerDerBuiltApart(const std::string& commonName) {
    // The same name built again, apart from the certificate, and encoded by OpenSSL.
    const auto name = test::makeName(commonName);
    unsigned char* out = nullptr;
    const int length = i2d_X509_NAME(name.get(), &out);
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

struct SerialCase {
    const char* hex;
    Bytes content;  // the DER INTEGER's content octets, as NSS stores the serial number
};

class DatabaseKeyTest : public ::testing::TestWithParam<SerialCase> {};

TEST_P(DatabaseKeyTest, IsModuleSlotLengthsSerialAndIssuer) {
    const auto key = makeKey();
    const auto cert = makeCertificate(GetParam().hex, "Database Key Issuer", key.get());
    const Bytes issuer = issuerDerBuiltApart("Database Key Issuer");
    const Bytes& serial = GetParam().content;

    Bytes expected(8, 0);
    for (const size_t length : {serial.size(), issuer.size()}) {
        for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(static_cast<uint8_t>(length >> shift));
    }
    expected.insert(expected.end(), serial.begin(), serial.end());
    expected.insert(expected.end(), issuer.begin(), issuer.end());

    const std::string key64 = overrideDatabaseKey(cert.x509.get());
    const auto decoded = base64Decode(key64);
    ASSERT_TRUE(decoded.has_value()) << key64;
    EXPECT_EQ(*decoded, expected);

    // The serial octets read back as a DER INTEGER are OpenSSL's serial of the certificate.
    Bytes integer{0x02, static_cast<uint8_t>(serial.size())};
    integer.insert(integer.end(), serial.begin(), serial.end());
    const unsigned char* in = integer.data();
    ASN1_INTEGER* parsed = d2i_ASN1_INTEGER(nullptr, &in, static_cast<long>(integer.size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(ASN1_INTEGER_cmp(parsed, X509_get0_serialNumber(cert.x509.get())), 0);
    ASN1_INTEGER_free(parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Serials, DatabaseKeyTest,
    ::testing::Values(SerialCase{"01", {0x01}}, SerialCase{"7F", {0x7F}},
                      // A set high bit needs a leading zero octet to stay positive.
                      SerialCase{"80", {0x00, 0x80}}, SerialCase{"80A1B2C3D4E5F6", {0x00, 0x80, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
                      SerialCase{"0100", {0x01, 0x00}},
                      SerialCase{"7A0102030405060708090A0B0C0D0E0F10111213",
                                 {0x7A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                  0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13}}));

TEST(OverrideFingerprint, IsSha256OfTheDerInColonSeparatedUpperHex) {
    const auto key = makeKey();
    const auto cert = makeCertificate("1234", "Fingerprint Issuer", key.get());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(X509_digest(cert.x509.get(), EVP_sha256(), digest, &length), 1);
    std::string expected;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
        expected += pair;
    }
    const std::string fingerprint = overrideFingerprint(cert.der);
    EXPECT_EQ(fingerprint.size(), 95u);
    EXPECT_EQ(fingerprint, expected);
}

class OverrideContentTest : public ::testing::Test {
protected:
    std::string entryFor(int64_t port) const {
        return "localhost:" + std::to_string(port) + "\tOID.2.16.840.1.101.3.4.2.1\t" + overrideFingerprint(cert_.der) +
               "\tU\t" + overrideDatabaseKey(cert_.x509.get());
    }

    EvpPkeyPtr key_ = makeKey();
    test::TestCertificate cert_ = makeCertificate("80A1B2C3D4E5F6", "Content Issuer", key_.get());
    std::vector<std::string> entries_ = overrideEntries(cert_.der, 46100);
};

TEST_F(OverrideContentTest, EntriesCoverThePortAndTheNextTwo) {
    EXPECT_EQ(entries_, (std::vector<std::string>{entryFor(46100), entryFor(46101), entryFor(46102)}));
    const auto highest = overrideEntries(cert_.der, INT32_MAX);
    ASSERT_EQ(highest.size(), 3u);
    EXPECT_EQ(highest[2], entryFor(int64_t{INT32_MAX} + 2));
}

TEST_F(OverrideContentTest, FingerprintCoversOnlyTheCertificateNotBytesAfterIt) {
    std::vector<uint8_t> padded = cert_.der;
    padded.insert(padded.end(), {0x00, 0x01, 0x02});
    EXPECT_EQ(overrideEntries(padded, 46100), entries_);
}

TEST_F(OverrideContentTest, NoEntriesWithoutACertificate) {
    EXPECT_TRUE(overrideEntries({}, 46100).empty());
    const std::vector<uint8_t> garbage{0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_TRUE(overrideEntries(garbage, 46100).empty());
}

TEST_F(OverrideContentTest, NewFileIsTheHeaderAndThreeCrLfEntries) {
    EXPECT_EQ(newOverrideFile(entries_),
              "# PSM Certificate Override Settings file\r\n"
              "# This is a generated file!  Do not edit.\r\n" +
                  entryFor(46100) + "\r\n" + entryFor(46101) + "\r\n" + entryFor(46102) + "\r\n");
}

TEST_F(OverrideContentTest, EmptyFileGetsTheWholeNewContent) {
    EXPECT_EQ(completeOverrideFile("", entries_), newOverrideFile(entries_));
}

TEST_F(OverrideContentTest, FileHoldingEveryEntryIsLeftAlone) {
    EXPECT_EQ(completeOverrideFile(newOverrideFile(entries_), entries_), std::nullopt);
    // Lines ended by "\n" alone hold the entries as well.
    const std::string lf = std::string("# header\n") + entryFor(46102) + "\n" + entryFor(46100) + "\n" + entryFor(46101);
    EXPECT_EQ(completeOverrideFile(lf, entries_), std::nullopt);
}

TEST_F(OverrideContentTest, MissingEntriesAreAppendedAndOthersKept) {
    const std::string other = "example.org:443\tOID.2.16.840.1.101.3.4.2.1\tAA:BB\tU\tAAAA\r\n";
    const std::string stale = "localhost:46101\tOID.2.16.840.1.101.3.4.2.1\t00:11\tU\tBBBB\r\n";
    const std::string existing = std::string(kOverrideHeader) + other + entryFor(46100) + "\r\n" + stale;
    EXPECT_EQ(completeOverrideFile(existing, entries_),
              existing + entryFor(46101) + "\r\n" + entryFor(46102) + "\r\n");
}

TEST_F(OverrideContentTest, LastLineWithoutLineEndIsEndedBeforeTheNewEntries) {
    const std::string existing = std::string(kOverrideHeader) + "example.org:443\tOID.2.16.840.1.101.3.4.2.1\tAA\tU\tA";
    EXPECT_EQ(completeOverrideFile(existing, entries_), existing + "\r\n" + entryFor(46100) + "\r\n" +
                                                           entryFor(46101) + "\r\n" + entryFor(46102) + "\r\n");
}

TEST_F(OverrideContentTest, LastLineEndingInALoneCarriageReturnOnlyGetsItsLineFeed) {
    // The entry for 46100 counts as held; a second CR would make it a different line.
    const std::string existing = std::string(kOverrideHeader) + entryFor(46100) + "\r";
    EXPECT_EQ(completeOverrideFile(existing, entries_),
              existing + "\n" + entryFor(46101) + "\r\n" + entryFor(46102) + "\r\n");
}

TEST_F(OverrideContentTest, AnEntryInsideALongerLineDoesNotCount) {
    const std::string existing = std::string(kOverrideHeader) + "my" + entryFor(46100) + "\r\n" + entryFor(46100) +
                                 "\tmore\r\n";
    const auto completed = completeOverrideFile(existing, entries_);
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(*completed, existing + entryFor(46100) + "\r\n" + entryFor(46101) + "\r\n" + entryFor(46102) + "\r\n");
}

TEST_F(OverrideContentTest, FileInFirefoxsNewerFormKeepsItsLinesAndGetsTheEntries) {
    // As Firefox writes the file after the user changes an exception: "\n" line ends, the key
    // "host:port:" with its origin attributes, and neither override kind nor database key.
    const std::string fp = overrideFingerprint(cert_.der);
    const std::string firefox = "# PSM Certificate Override Settings file\n"
                                "# This is a generated file!  Do not edit.\n"
                                "localhost:46101:\tOID.2.16.840.1.101.3.4.2.1\t" + fp + "\t\n"
                                "example.org:8444:^privateBrowsingId=1\tOID.2.16.840.1.101.3.4.2.1\t" + fp + "\t\n";
    EXPECT_EQ(completeOverrideFile(firefox, entries_),
              firefox + entryFor(46100) + "\r\n" + entryFor(46101) + "\r\n" + entryFor(46102) + "\r\n");
}

}  // namespace
}  // namespace lumivane
