// Errors, machine texts, settings, certificate fields and the exports this component does not do.
#include "calls.h"
#include "certs.h"
#include "crypto.h"
#include "machine.h"
#include "signer.h"

using namespace lumivane::capi;

namespace {

// The one answer of every export without a meaning here.
Number unsupportedNumber(const char* name)
{
    // The lambda does nothing but throw, so the refusal takes the same path through statusCall as
    // any other failure. The export's name ends the message, for example ": GetPortEx", which
    // tells the caller which function was refused.
    return statusCall([&] { throw Failure(Code::notSupported, std::string(kNotSupported) + ": " + name); });
}

// Tag is not used in the body. It gives each export its own instantiation, and with it a lambda of
// its own type to hand to textCall; a tag shared by two exports would make them share one
// instantiation. A new unsupported text export therefore needs a new tag.
template <class Tag>
Text unsupportedText(const char* name)
{
    return textCall(Clears::error, [&]() -> std::string {
        throw Failure(Code::notSupported, std::string(kNotSupported) + ": " + name);
    });
}

// Shared by the GetCert exports below, which differ only in the field they ask for.
std::string describedField(Field field)
{
    return certificateField(describedCertificate(), field);
}

std::string givenField(Text certificate, Field field)
{
    // The parsed certificate is a temporary that lives until the end of this statement, so the
    // field must be copied out into the returned string before it is freed.
    return certificateField(parseCertificate(required(certificate, "certificate text")).get(), field);
}

// Opens the store anew for one field of one entry. A listing read field by field is therefore no
// snapshot: if the store changes between two calls, the same index can name another certificate.
std::string storeField(Number index, Field field)
{
    auto store = Store::open(false);
    return certificateField(store->entryAt(index).x509.get(), field);
}

}  // namespace

// ---- errors ----------------------------------------------------------------------------------

CAPI_EXPORT Number GetErrorCode()
{
    // Takes the state lock itself, since this read does not go through one of the call wrappers.
    std::lock_guard lock(stateLock());
    return state().errorCode;
}

CAPI_EXPORT Text GetErrorMsg()
{
    // Asks for Clears::nothing because the text to return is itself part of the error state.
    return textCall(Clears::nothing, [] { return state().errorMessage; });
}

CAPI_EXPORT Number GetCapiErrorCode()
{
    std::lock_guard lock(stateLock());
    return state().capiCode;
}

CAPI_EXPORT Text GetCapiErrorMsg()
{
    return textCall(Clears::nothing, [] { return state().capiMessage; });
}

CAPI_EXPORT Number SetErrorCode(Number code)
{
    std::lock_guard lock(stateLock());
    state().errorCode = code;
    // Keeps the message in step with the code: 0 empties it, and 5 gives "set by the agent: 5". A
    // message left from an earlier failure would otherwise be read next to the new code.
    state().errorMessage = code == 0 ? "" : "set by the agent: " + std::to_string(code);
    return 0;
}

CAPI_EXPORT Number SetCapiErrorCode(Number code)
{
    std::lock_guard lock(stateLock());
    state().capiCode = code;
    // The old message described the old code, so it goes; GetCapiErrorMsg then gives empty text
    // until another message is stored.
    state().capiMessage.clear();
    return 0;
}

// ---- machine texts ---------------------------------------------------------------------------

CAPI_EXPORT Text GetOSName()
{
    return textCall(Clears::error, [] { return osName(); });
}

CAPI_EXPORT Text GetUserHomePath()
{
    return textCall(Clears::error, [] { return userHome(); });
}

CAPI_EXPORT Text GetMacAddress()
{
    return textCall(Clears::error, [] { return macAddress(); });
}

// ---- key generation and signature settings ---------------------------------------------------

CAPI_EXPORT Number SetProviderName(Text name)
{
    return statusCall([&] { state().providerName = arg(name); });
}

CAPI_EXPORT Number CAPI_SetProviderName(Text name)
{
    return statusCall([&] { state().providerName = arg(name); });
}

CAPI_EXPORT Number CAPI_SetKeyBits(Number bits)
{
    return statusCall([&] {
        // Checked before the assignment, so a refused size such as 1024 leaves the earlier setting
        // in place.
        if (bits != 2048 && bits != 3072 && bits != 4096)
            throw Failure(Code::badArgument, "RSA keys have 2048, 3072 or 4096 bits, not " + std::to_string(bits));
        state().keyBits = bits;
    });
}

CAPI_EXPORT Number CAPI_SetProviderType(Number type)
{
    return statusCall([&] { state().providerType = type; });
}

CAPI_EXPORT Number CAPI_SetKeySpec(Number spec)
{
    return statusCall([&] {
        // As with the key size, a refused value throws before the state is touched.
        if (spec != 1 && spec != 2) throw Failure(Code::badArgument, "the key spec is 1 or 2");
        state().keySpec = spec;
    });
}

CAPI_EXPORT Number CAPI_SetGenKeyFlags(Number flags)
{
    return statusCall([&] { state().genKeyFlags = flags; });
}

CAPI_EXPORT Number CAPI_SetHashAlgorithm(Number algorithm)
{
    return statusCall([&] {
        // Called only for its refusal; the digest it returns is dropped. It must stay ahead of the
        // assignment, or an unknown number would be stored and would fail only when something is
        // signed or hashed with it.
        digestFor(algorithm);  // refuses an unknown number
        state().hashAlgorithm = algorithm;
    });
}

// ---- the described certificate (chosen signer, queried PFX, accepted certificate) -------------

CAPI_EXPORT Text GetCertB64()
{
    // The whole certificate as Base64 of its DER bytes, without PEM header lines.
    return textCall(Clears::nothing, [] { return encodeBase64(certificateDer(describedCertificate())); });
}
CAPI_EXPORT Text GetCertSubject() { return textCall(Clears::nothing, [] { return describedField(Field::subject); }); }
CAPI_EXPORT Text GetCertSubjectCN() { return textCall(Clears::nothing, [] { return describedField(Field::commonName); }); }
CAPI_EXPORT Text GetCertIssuer() { return textCall(Clears::nothing, [] { return describedField(Field::issuer); }); }
CAPI_EXPORT Text GetCertSerial() { return textCall(Clears::nothing, [] { return describedField(Field::serial); }); }
CAPI_EXPORT Text GetCertNotBefore() { return textCall(Clears::nothing, [] { return describedField(Field::notBefore); }); }
CAPI_EXPORT Text GetCertNotAfter() { return textCall(Clears::nothing, [] { return describedField(Field::notAfter); }); }
CAPI_EXPORT Text GetCertFinger() { return textCall(Clears::nothing, [] { return describedField(Field::fingerprint); }); }

CAPI_EXPORT Number GetCertKeyUsage()
{
    // Uses valueCall because the result is a set of bits and not a status, so a nonzero number
    // here does not by itself mean failure.
    return valueCall(Clears::nothing, [] { return keyUsageBits(describedCertificate()); });
}

// ---- a certificate given as text -------------------------------------------------------------

CAPI_EXPORT Text CAPI_CertGetSerialNumber(Text c) { return textCall(Clears::error, [&] { return givenField(c, Field::serial); }); }
CAPI_EXPORT Text CAPI_CertGetSubject(Text c) { return textCall(Clears::error, [&] { return givenField(c, Field::subject); }); }
CAPI_EXPORT Text CAPI_CertGetIssuer(Text c) { return textCall(Clears::error, [&] { return givenField(c, Field::issuer); }); }
CAPI_EXPORT Text CAPI_CertGetDigest(Text c) { return textCall(Clears::error, [&] { return givenField(c, Field::fingerprint); }); }
CAPI_EXPORT Text CAPI_CertGetNotBefore(Text c) { return textCall(Clears::error, [&] { return givenField(c, Field::notBefore); }); }
CAPI_EXPORT Text CAPI_CertGetNotAfter(Text c) { return textCall(Clears::error, [&] { return givenField(c, Field::notAfter); }); }

// ---- the store listing -----------------------------------------------------------------------

CAPI_EXPORT Number GetIECertCount()
{
    // Counts in a store opened just for this call. The indexed getters below open their own, so
    // the count holds for them only while the store stays unchanged.
    return valueCall(Clears::error, [] { return static_cast<Number>(Store::open(false)->entries().size()); });
}

CAPI_EXPORT Text GetIECertSerial(Number i) { return textCall(Clears::error, [&] { return storeField(i, Field::serial); }); }
CAPI_EXPORT Text GetIECertCommonName(Number i) { return textCall(Clears::error, [&] { return storeField(i, Field::commonName); }); }
CAPI_EXPORT Text GetIECertSubject(Number i) { return textCall(Clears::error, [&] { return storeField(i, Field::subject); }); }
CAPI_EXPORT Text GetIECertIssuer(Number i) { return textCall(Clears::error, [&] { return storeField(i, Field::issuer); }); }
CAPI_EXPORT Text GetIECertNotBefore(Number i) { return textCall(Clears::error, [&] { return storeField(i, Field::notBefore); }); }
CAPI_EXPORT Text GetIECertNotAfter(Number i) { return textCall(Clears::error, [&] { return storeField(i, Field::notAfter); }); }
CAPI_EXPORT Text GetIECertFinger(Number i) { return textCall(Clears::error, [&] { return storeField(i, Field::fingerprint); }); }

CAPI_EXPORT Number DeleteIECert(Number index)
{
    return statusCall([&] {
        // Opened with true because an entry is removed; the listing calls pass false.
        auto store = Store::open(true);
        auto entry = store->entryAt(index);
        State& s = state();
        // Settled before the removal, while the entry is still there to compare. A signer from a
        // PFX file never counts, even if it holds the same certificate, because deleting the store
        // entry does not take its key away. The id is copied into a vector of unsigned char only
        // to compare it with the signer's id.
        const bool wasSigner = s.hasSigner && s.signer.fromStore() &&
                               s.signer.id == std::vector<unsigned char>(entry.certificate.id.begin(), entry.certificate.id.end());
        store->remove(entry);
        // Comes after remove, so a removal that throws leaves the chosen signer as it was. After a
        // successful one, a signer that pointed at the deleted entry must not remain, since its id
        // could no longer be found in the store.
        if (wasSigner) s.clearSigner();
    });
}

// ---- not supported by this component ---------------------------------------------------------

CAPI_EXPORT Number GetPortEx() { return unsupportedNumber("GetPortEx"); }
CAPI_EXPORT Number FireFoxCom() { return unsupportedNumber("FireFoxCom"); }
CAPI_EXPORT Number SavePdf() { return unsupportedNumber("SavePdf"); }
CAPI_EXPORT Number ShowPdf() { return unsupportedNumber("ShowPdf"); }
CAPI_EXPORT Number DeletePdf() { return unsupportedNumber("DeletePdf"); }
CAPI_EXPORT Number SetCommunityType(Number) { return unsupportedNumber("SetCommunityType"); }
CAPI_EXPORT Number DecryptPdf(Text, Number) { return unsupportedNumber("DecryptPdf"); }
CAPI_EXPORT Text GetUrl() { return unsupportedText<struct GetUrlTag>("GetUrl"); }
CAPI_EXPORT Text GetPdfFileName() { return unsupportedText<struct GetPdfFileNameTag>("GetPdfFileName"); }
CAPI_EXPORT Text XMLCAPI_IFXSign(Text, Text, Text, Text, Number, Number)
{
    return unsupportedText<struct XmlTag>("XMLCAPI_IFXSign");
}
CAPI_EXPORT Text ExportMobileFromIE(Text, Text, Number, Number)
{
    return unsupportedText<struct MobileIeTag>("ExportMobileFromIE");
}
CAPI_EXPORT Text ExportMobileFromPfx(Text, Text, Text, Number, Number)
{
    return unsupportedText<struct MobilePfxTag>("ExportMobileFromPfx");
}
