// Signatures in every form, certificate requests and their answers, and CMS envelopes, each
// checked with the openssl command rather than with the component itself.
#include "capi_component.h"
#include "common/base64.h"
#include "common/hex.h"
#include "platform/sealed_copy.h"

namespace lumivane::test::capi {
namespace {

class CapiSign : public CapiComponentTest {
protected:
    // Writes Base64 text decoded to a file and gives its path.
    std::string derFile(const std::u16string& base64, const std::string& name)
    {
        EXPECT_FALSE(base64.empty()) << errorMessage();
        EXPECT_EQ(base64.find(u'\n'), std::u16string::npos);
        auto bytes = base64Decode(u8(base64));
        EXPECT_TRUE(bytes) << u8(base64);
        const std::string path = file(name);
        writeFileAtomically(path, bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
        return path;
    }
    // openssl cms -verify against the test CA; gives the signed content.
    std::string cmsVerify(const std::string& signature, const std::string& detachedContent = {})
    {
        std::vector<std::string> args = {"cms", "-verify", "-inform", "DER", "-in", signature, "-CAfile",
                                         Pki::get().caCert, "-binary", "-purpose", "any"};
        if (!detachedContent.empty()) {
            args.push_back("-content");
            args.push_back(detachedContent);
        }
        const std::string out = file("verified.out");
        args.push_back("-out");
        args.push_back(out);
        run("openssl", args);
        return readWholeFile(out).value_or("");
    }
    std::string dgstVerify(const std::string& signature, const std::string& data, const std::string& algorithm)
    {
        const std::string pub = file("pub.pem");
        openssl({"x509", "-in", Pki::get().userCert, "-pubkey", "-noout", "-out", pub});
        return openssl({"dgst", "-" + algorithm, "-verify", pub, "-signature", signature, data});
    }
    // Chooses the signer from the store (imported first) or from the PFX file.
    void chooseSigner(bool fromStore)
    {
        if (fromStore) {
            importUser();
        } else {
            ASSERT_EQ(call(x::SelectSignerEx, u"user.pfx", w(Pki::get().folder.path()).c_str(), u"secret", u"", u"", 0, 0), 0)
                << errorMessage();
            EXPECT_EQ(u8(call(x::GetSignerPfxFilePath)), Pki::get().userPfx);
            EXPECT_EQ(u8(call(x::GetSignerPfxFileName)), "user.pfx");
        }
        EXPECT_EQ(u8(call(x::GetCertSubjectCN)), "Alice Example");
    }
};

class CapiSignBoth : public CapiSign, public ::testing::WithParamInterface<bool> {};

TEST_P(CapiSignBoth, EverySignatureFormVerifiesWithOpenssl)
{
    chooseSigner(GetParam());
    const std::string text = "Pay 100 € to 张三";
    const std::string data = file("data.txt");
    writeFileAtomically(data, text);

    // Attached PKCS#7 of the text's UTF-8, the signer's certificate inside.
    EXPECT_EQ(cmsVerify(derFile(call(x::SignPkcs7, w(text).c_str(), 0), "attached.p7")), text);
    // Detached.
    cmsVerify(derFile(call(x::SignPkcs7, w(text).c_str(), 1), "detached.p7"), data);
    // Over a hash made beforehand (what the agent's SignPKCS7ByBigFile does with HashFile).
    const std::string hex = u8(call(x::HashFile, w(data).c_str(), 0));
    const auto digest = *hexDecode(hex);
    const std::u16string hashB64 = utf8ToUtf16(base64Encode(std::span<const uint8_t>(digest)));
    cmsVerify(derFile(call(x::SignPkcs7Hashed, hashB64.c_str(), 0), "hashed.p7"), data);
    // PKCS#1 over the text, and over its hash, with several hashes.
    for (const auto& [number, name] : {std::pair{0, "sha256"}, {1, "sha1"}, {3, "sha384"}, {4, "sha512"}}) {
        const auto signature = derFile(call(x::SignPkcs1, w(text).c_str(), number), "p1.sig");
        EXPECT_NE(dgstVerify(signature, data, name).find("Verified OK"), std::string::npos) << name;
    }
    const auto hashedSignature = derFile(call(x::SignPkcs1Hashed, hashB64.c_str(), 0), "p1h.sig");
    EXPECT_NE(dgstVerify(hashedSignature, data, "sha256").find("Verified OK"), std::string::npos);
    // CAPI_Sign with the chosen signer, SHA-384.
    EXPECT_EQ(cmsVerify(derFile(call(x::CAPI_Sign, w(text).c_str(), u"", 3, 0), "capi.p7")), text);
}

INSTANTIATE_TEST_SUITE_P(StoreAndPfx, CapiSignBoth, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StoreSigner" : "PfxSigner"; });

TEST_F(CapiSign, SignerChoices)
{
    const auto& pki = Pki::get();
    EXPECT_EQ(cmsVerify(derFile(call(x::CAPI_PFXSign, u"pfx text", w(pki.userPfx).c_str(), u"secret", 0, 0), "p.p7")),
              "pfx text");
    EXPECT_EQ(call(x::CAPI_PFXSign, u"pfx text", w(pki.userPfx).c_str(), u"bad", 0, 0), u"");
    EXPECT_EQ(errorCode(), 1007);

    importUser();
    EXPECT_EQ(call(x::SelectSigner, u"CN=Nobody", 0, 0), 1013);
    EXPECT_EQ(call(x::SelectSignerTSE, u"Alice", 1), 1013);  // only one match
    EXPECT_EQ(call(x::SelectSignerTSE, u"Alice", 0), 0);
    int32_t digits[] = {0};
    EXPECT_EQ(call(x::SelectSignerExOrder, digits), 0);
    digits[0] = 5;
    EXPECT_EQ(call(x::SelectSignerExOrder, digits), 1011);
    EXPECT_EQ(call(x::SelectSignerEx2, w(pki.userPfx).c_str(), u"secret", u"CN=Someone Else", 0, u"", 0, 0), 1013);
    EXPECT_EQ(call(x::SelectSignerEx2, w(pki.userPfx).c_str(), u"secret", u"CN=Alice", 0, u"", 0, 0), 0);
    EXPECT_EQ(cmsVerify(derFile(call(x::CAPI_Sign, u"by name", u"Alice", 0, 0), "n.p7")), "by name");
}

TEST_F(CapiSign, BadInputs)
{
    importUser();
    EXPECT_EQ(call(x::SignPkcs7, u"", 0), u"");
    EXPECT_EQ(errorCode(), 1002);
    EXPECT_EQ(call(x::SignPkcs1, u"", 0), u"");
    EXPECT_EQ(errorCode(), 1002);
    EXPECT_EQ(call(x::SignPkcs7Hashed, u"not base64", 0), u"");
    EXPECT_EQ(errorCode(), 1018);
    EXPECT_EQ(call(x::SignPkcs7Hashed, u"QUJD", 0), u"");  // three bytes: no known hash
    EXPECT_EQ(errorCode(), 1002);
    EXPECT_EQ(call(x::SignPkcs1, u"text", 99), u"");
    EXPECT_EQ(errorCode(), 1002);
    // The chosen certificate removed from the store meanwhile.
    ASSERT_EQ(call(x::DeleteIECert, 0), 0);
    EXPECT_EQ(call(x::SignPkcs7, u"text", 0), u"");
    EXPECT_EQ(errorCode(), 1012);
}

TEST_F(CapiSign, RequestIssuedAndAcceptedThenSigns)
{
    const auto& pki = Pki::get();
    const std::u16string csr = call(x::CreatePKCS10,
                                    u"CN=Bob Request,O=Lumivane Tests,C=CN", 2048, 1);
    const std::string csrFile = derFile(csr, "bob.csr");
    EXPECT_EQ(call(x::GetCsrForSign), csr);
    openssl({"req", "-in", csrFile, "-inform", "DER", "-verify", "-noout"});
    EXPECT_EQ(call(x::GetIECertCount), 0);  // a key waiting for its certificate is not listed

    const std::string cert = file("bob.pem"), bundle = file("bob.p7b");
    openssl({"x509", "-req", "-in", csrFile, "-inform", "DER", "-CA", pki.caCert, "-CAkey", pki.caKey,
             "-CAcreateserial", "-out", cert, "-days", "10"});
    openssl({"crl2pkcs7", "-nocrl", "-certfile", cert, "-certfile", pki.caCert, "-outform", "DER", "-out", bundle});
    const auto bundleBytes = *readWholeFile(bundle);
    const std::u16string bundleB64 = utf8ToUtf16(base64Encode(bundleBytes));

    // A certificate whose key is not in the store is refused.
    EXPECT_EQ(call(x::AcceptPKCS7, utf8ToUtf16(*readWholeFile(pki.userCert)).c_str()), 1021);
    EXPECT_EQ(call(x::AcceptPKCS7, u"garbage!"), 1018);
    EXPECT_EQ(call(x::AcceptPKCS7, u""), 1002);
    EXPECT_EQ(call(x::GetIECertCount), 0);

    ASSERT_EQ(call(x::AcceptPKCS7, bundleB64.c_str()), 0) << errorMessage();
    const std::string returned = u8(call(x::CAPI_GetRtnCert));
    const auto returnedDer = base64Decode(returned);
    ASSERT_TRUE(returnedDer);
    EXPECT_TRUE(openssl({"x509", "-in", cert, "-outform", "DER"}) == std::string(returnedDer->begin(), returnedDer->end()));
    ASSERT_EQ(call(x::GetIECertCount), 1);
    EXPECT_EQ(u8(call(x::GetIECertCommonName, 0)), "Bob Request");

    ASSERT_EQ(call(x::SelectSigner, u"CN=Bob", 0, 0), 0) << errorMessage();
    EXPECT_EQ(cmsVerify(derFile(call(x::SignPkcs7, u"from bob", 0), "bob.p7")), "from bob");
}

TEST_F(CapiSign, RequestPairAndEcRequest)
{
    ASSERT_EQ(call(x::CreatePKCS10Pair, u"/CN=Pair/O=Lumivane Tests", 0, 1), 0) << errorMessage();
    const auto forSign = derFile(call(x::GetCsrForSign), "sign.csr");
    const auto forEncrypt = derFile(call(x::GetCsrForEncrypt), "enc.csr");
    EXPECT_NE(*readWholeFile(forSign), *readWholeFile(forEncrypt));
    openssl({"req", "-in", forEncrypt, "-inform", "DER", "-verify", "-noout"});

    const std::u16string ec = call(x::CreateEccPKCS10, u"CN=Ec Request", 256);
    const auto ecFile = derFile(ec, "ec.csr");
    EXPECT_NE(openssl({"req", "-in", ecFile, "-inform", "DER", "-noout", "-text"}).find("prime256v1"), std::string::npos);

    EXPECT_EQ(call(x::CreatePKCS10, u"", 2048, 1), u"");
    EXPECT_EQ(errorCode(), 1002);
    EXPECT_EQ(call(x::CreatePKCS10, u"CN=x", 1024, 1), u"");
    EXPECT_EQ(errorCode(), 1002);
    EXPECT_EQ(call(x::CreatePKCS10, u"NOSUCHFIELD=x", 2048, 1), u"");
    EXPECT_EQ(errorCode(), 1002);
}

TEST_F(CapiSign, EnvelopeRoundTrip)
{
    const auto& pki = Pki::get();
    const std::string text = "secret 机密";
    const std::u16string certificate = utf8ToUtf16(*readWholeFile(pki.userCert));
    const auto envelope = derFile(call(x::CertEncryptPkcs7, w(text).c_str(), certificate.c_str(), 0, 0), "env.p7");
    EXPECT_EQ(openssl({"cms", "-decrypt", "-inform", "DER", "-in", envelope, "-recip", pki.userCert, "-inkey",
                       pki.userKey, "-binary"}),
              text);
    // Opened by the component with the signer's key, from the store and from the PFX.
    const std::u16string sealed = call(x::CertEncryptPkcs7, w(text).c_str(), certificate.c_str(), 0, 0);
    importUser();
    EXPECT_EQ(u8(call(x::CertDecryptPkcs7, sealed.c_str(), 0)), text) << errorMessage();
    ASSERT_EQ(call(x::SelectSignerEx2, w(pki.userPfx).c_str(), u"secret", u"", 0, u"", 0, 0), 0);
    EXPECT_EQ(u8(call(x::CertDecryptPkcs7, sealed.c_str(), 0)), text) << errorMessage();
    // To the chosen signer when no certificate is given.
    const std::u16string toSigner = call(x::CertEncryptPkcs7, u"to me", u"", 0, 0);
    EXPECT_EQ(call(x::CertDecryptPkcs7, toSigner.c_str(), 0), u"to me");

    // Not for this key: a clear code.
    const std::u16string other = utf8ToUtf16(*readWholeFile(pki.caCert));
    const std::u16string forCa = call(x::CertEncryptPkcs7, u"for the CA", other.c_str(), 0, 0);
    EXPECT_EQ(call(x::CertDecryptPkcs7, forCa.c_str(), 0), u"");
    EXPECT_EQ(errorCode(), 1020);
    EXPECT_EQ(call(x::CertEncryptPkcs7, u"", certificate.c_str(), 0, 0), u"");
    EXPECT_EQ(errorCode(), 1002);
}

// Two sessions are two copies of the library (each loaded from a sealed copy of its own, as the
// agent loads them): the signer one chose, its file names and its last error are not the other's.
TEST_F(CapiSign, EachSessionCopyHasItsOwnSignerAndResults)
{
    const auto sessionCopy = [] {
        auto binding = std::make_unique<ComponentBinding>();
        std::string error;
        const SealedCopyPtr copy = SealedCopy::read(componentFolder() + "/VESKCapiATL.dll", error);
        EXPECT_TRUE(copy) << error;
        EXPECT_EQ(binding->load(componentFolder(), "VESKCapiATL.dll", error, copy), 1) << error;
        return binding;
    };
    auto bank = sessionCopy();
    auto other = sessionCopy();
    ASSERT_EQ(bank->call(x::SelectSignerEx, u"user.pfx", w(Pki::get().folder.path()).c_str(), u"secret", u"", u"", 0, 0), 0);
    EXPECT_EQ(u8(bank->call(x::GetCertSubjectCN)), "Alice Example");
    EXPECT_FALSE(bank->call(x::SignPkcs7, u"Transfer 250000", 0).empty());

    EXPECT_TRUE(other->call(x::GetCertSubjectCN).empty());
    EXPECT_TRUE(other->call(x::GetSignerPfxFilePath).empty());
    EXPECT_TRUE(other->call(x::SignPkcs7, u"mine", 0).empty()) << "no signer chosen in this session";
    EXPECT_NE(other->call(x::GetErrorCode), 0);
    EXPECT_EQ(bank->call(x::GetErrorCode), 0) << "errors are per session";
    EXPECT_EQ(u8(bank->call(x::GetSignerPfxFilePath)), Pki::get().userPfx);
    // The bank's copy ends; the other's goes on with a signer of its own.
    bank.reset();
    ASSERT_EQ(other->call(x::SelectSignerEx, u"user.pfx", w(Pki::get().folder.path()).c_str(), u"secret", u"", u"", 0, 0), 0);
    EXPECT_EQ(cmsVerify(derFile(other->call(x::SignPkcs7, u"other's", 0), "other.p7")), "other's");
}

}  // namespace
}  // namespace lumivane::test::capi
