// Token objects: certificates, private keys, import and key-pair generation.
#include "token/token.h"

#include <algorithm>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include "common/openssl_ptr.h"

namespace lumivane::token {
namespace {

using BnPtr = OpenSslPtr<BIGNUM, BN_clear_free>;
using ParamBldPtr = OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free>;

// Named objects instead of the CK_TRUE and CK_FALSE macros, because attribute() stores the address
// of its value: a literal would make a temporary that is gone by the time the module reads the
// template.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// The attribute borrows the memory and copies nothing, so the value must stay alive and in place
// until the PKCS#11 call that uses the template has returned. The const_cast is there because
// CK_ATTRIBUTE has a non-const pointer, as the same struct also serves for reading.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t size) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(size)};
}
// For values of fixed size such as CK_OBJECT_CLASS or CK_BBOOL. A Bytes passed directly would
// match this template and describe the container object instead of its contents, so callers wrap
// it first, as in ByteView(subject).
template <class T>
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const T& value) {
    return attribute(type, &value, sizeof value);
}
// As a non-template this overload is preferred over the one above for a ByteView argument, so the
// attribute gets the viewed bytes and not the view itself.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, ByteView bytes) { return attribute(type, bytes.data(), bytes.size()); }
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, std::string_view text) { return attribute(type, text.data(), text.size()); }

// One attribute's value; nullopt with the CK_RV when it cannot be read.
std::optional<Bytes> readAttribute(Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Error& error) {
    // With a null pValue the module only reports the length; the second call below fills a buffer
    // of that size.
    CK_ATTRIBUTE probe{type, nullptr, 0};
    if (!check(session.functions()->C_GetAttributeValue(session.handle(), object, &probe, 1), "C_GetAttributeValue",
               error))
        return std::nullopt;
    // This marker is the largest CK_ULONG value, so it must be caught before it is used as a
    // buffer size.
    if (probe.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        fail(error, kNotFound, "attribute not available");
        return std::nullopt;
    }
    // An attribute of length 0 comes back as empty Bytes, not as nullopt, so callers that need a
    // value have to test for both.
    Bytes value(probe.ulValueLen);
    CK_ATTRIBUTE read{type, value.data(), probe.ulValueLen};
    if (!check(session.functions()->C_GetAttributeValue(session.handle(), object, &read, 1), "C_GetAttributeValue",
               error))
        return std::nullopt;
    // The second call may report fewer bytes than the first one announced; the unused tail is cut
    // off here.
    value.resize(read.ulValueLen);
    return value;
}

// Collects the handles of the objects that match the filter and ends the search before returning,
// so callers can start another search on the same session while they walk the result. No match
// gives an empty vector; nullopt means a failure.
std::optional<std::vector<CK_OBJECT_HANDLE>> findObjects(Session& session, std::vector<CK_ATTRIBUTE> filter,
                                                         Error& error) {
    if (!session.isOpen()) {
        fail(error, kNoToken, "no session open");
        return std::nullopt;
    }
    auto* f = session.functions();
    if (!check(f->C_FindObjectsInit(session.handle(), filter.data(), filter.size()), "C_FindObjectsInit", error))
        return std::nullopt;
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[32];
    // The module hands out handles in portions until it reports 0. With 40 matches the rounds
    // could bring 32, 8 and 0, and the third ends the loop.
    for (;;) {
        CK_ULONG count = 0;
        if (!check(f->C_FindObjects(session.handle(), batch, 32, &count), "C_FindObjects", error)) {
            // A session can have only one search active. Left open, this one would make the next
            // C_FindObjectsInit on the session fail. The result is dropped so that error keeps the
            // cause.
            f->C_FindObjectsFinal(session.handle());
            return std::nullopt;
        }
        if (count == 0) break;
        found.insert(found.end(), batch, batch + count);
    }
    if (!check(f->C_FindObjectsFinal(session.handle()), "C_FindObjectsFinal", error)) return std::nullopt;
    return found;
}

// A missing label and an empty one both become an empty string.
std::string asText(const std::optional<Bytes>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Big-endian without leading zeros, the form of PKCS#11 big integers: 65537 gives the three bytes
// 01 00 01.
Bytes bnBytes(const BIGNUM* bn) {
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimised
// away.
void wipeBytes(Bytes& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::optional<Bytes> bnParam(EVP_PKEY* key, const char* name) {
    // OpenSSL allocates the number when the pointer is null on entry. BnPtr then owns it and
    // clears it on release, which matters because private numbers pass through here too.
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &raw)) return std::nullopt;
    BnPtr bn(raw);
    return bnBytes(bn.get());
}

// DER of the named curve's OID, as CKA_EC_PARAMS holds it.
std::optional<Bytes> curveParams(const std::string& curveName) {
    // Three spellings are tried in turn: a short name such as prime256v1, then a long name or
    // dotted OID such as 1.2.840.10045.3.1.7, then a NIST name such as P-256. These three lead to
    // the same ten bytes, 06 08 and the eight bytes of the OID.
    int nid = OBJ_sn2nid(curveName.c_str());
    if (nid == NID_undef) nid = OBJ_txt2nid(curveName.c_str());
    if (nid == NID_undef) nid = EC_curve_nist2nid(curveName.c_str());
    if (nid == NID_undef) return std::nullopt;
    OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> object(OBJ_nid2obj(nid));
    unsigned char* der = nullptr;
    // Given a null pointer, i2d allocates the output itself, hence the OPENSSL_free after the
    // copy.
    const int length = i2d_ASN1_OBJECT(object.get(), &der);
    if (length <= 0) return std::nullopt;
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::optional<KeyKind> keyKind(Session& session, CK_OBJECT_HANDLE object, Error& error) {
    auto type = readAttribute(session, object, CKA_KEY_TYPE, error);
    if (!type || type->size() != sizeof(CK_KEY_TYPE)) return std::nullopt;
    CK_KEY_TYPE keyType;
    // The value arrives as raw bytes in the module's native CK_KEY_TYPE layout; memcpy reads it
    // without assuming anything about the buffer's alignment.
    std::memcpy(&keyType, type->data(), sizeof keyType);
    if (keyType == CKK_RSA) return KeyKind::rsa;
    if (keyType == CKK_EC) return KeyKind::ec;
    fail(error, kUnsupportedKey, "the key is neither RSA nor EC");
    return std::nullopt;
}

// The SubjectPublicKeyInfo of a public key object on the token.
std::optional<Bytes> publicKeyInfo(Session& session, CK_OBJECT_HANDLE object, KeyKind kind, Error& error) {
    // The parameter builder keeps pointers to the numbers, the point and the curve name until
    // OSSL_PARAM_BLD_to_param copies them. That is why n, e, point and curve are declared out
    // here: locals of the branches would be gone by then.
    ParamBldPtr build(OSSL_PARAM_BLD_new());
    BnPtr n, e;
    Bytes point;
    std::string curve;
    if (kind == KeyKind::rsa) {
        auto modulus = readAttribute(session, object, CKA_MODULUS, error);
        // The exponent is read only if the modulus was, so one test covers both and error tells of
        // the first read that failed.
        auto exponent = modulus ? readAttribute(session, object, CKA_PUBLIC_EXPONENT, error) : std::nullopt;
        if (!exponent) return std::nullopt;
        n.reset(BN_bin2bn(modulus->data(), static_cast<int>(modulus->size()), nullptr));
        e.reset(BN_bin2bn(exponent->data(), static_cast<int>(exponent->size()), nullptr));
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    } else {
        auto params = readAttribute(session, object, CKA_EC_PARAMS, error);
        auto encoded = params ? readAttribute(session, object, CKA_EC_POINT, error) : std::nullopt;
        if (!encoded) return std::nullopt;
        const unsigned char* p = params->data();
        // CKA_EC_PARAMS may also hold explicit curve parameters, a SEQUENCE instead of an OID.
        // Those do not parse here and are reported as an unsupported key.
        OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> oid(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params->size())));
        if (!oid) {
            fail(error, kUnsupportedKey, "the EC key has no named curve");
            return std::nullopt;
        }
        curve = OBJ_nid2sn(OBJ_obj2nid(oid.get()));
        // CKA_EC_POINT is a DER OCTET STRING around the point; some modules give the bare point.
        p = encoded->data();
        OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> wrapped(
            d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(encoded->size())));
        // The OCTET STRING tag and the first byte of an uncompressed point are both 04, so a parse
        // that succeeds is not enough: it must also use up the whole value. For P-256 the wrapped
        // form has 67 bytes, 04 41 and then the 65 bytes of the point.
        if (wrapped && p == encoded->data() + encoded->size())
            point.assign(wrapped->data, wrapped->data + wrapped->length);
        else
            point = *encoded;
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0);
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    // OpenSSL builds the key from the parameters, so the RSA and EC branches share the encoding
    // below.
    OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(
        EVP_PKEY_CTX_new_from_name(nullptr, kind == KeyKind::rsa ? "RSA" : "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        fail(error, kOpenSsl, "cannot read the token's public key");
        return std::nullopt;
    }
    EvpPkeyPtr key(raw);
    unsigned char* der = nullptr;
    // Encoding through OpenSSL gives the token's keys the same form as a key taken from a
    // certificate, which lets findKeyIdForPublicKey compare plain bytes.
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0) {
        fail(error, kOpenSsl, "cannot encode the public key");
        return std::nullopt;
    }
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

// Returns the X.509 certificates with their DER, id and label. An empty result can mean none or a
// failure, so callers have to look at error, as findCertificatesWithKeys does.
std::vector<Certificate> findCertificates(Session& session, Error& error) {
    std::vector<Certificate> result;
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    auto handles = findObjects(
        session, {attribute(CKA_CLASS, objectClass), attribute(CKA_CERTIFICATE_TYPE, certificateType)}, error);
    if (!handles) return result;
    for (CK_OBJECT_HANDLE handle : *handles) {
        Certificate certificate;
        certificate.handle = handle;
        auto der = readAttribute(session, handle, CKA_VALUE, error);
        // The DER is required: one certificate whose value cannot be read discards those already
        // collected.
        if (!der) return {};
        certificate.der = std::move(*der);
        // Id and label may be absent. Their failures go to a separate Error so that they don't
        // make the whole search look failed; the fields then stay empty.
        Error optional;
        if (auto id = readAttribute(session, handle, CKA_ID, optional)) certificate.id = std::move(*id);
        certificate.label = asText(readAttribute(session, handle, CKA_LABEL, optional));
        result.push_back(std::move(certificate));
    }
    return result;
}

// Pairs a certificate with its key by CKA_ID, the usual PKCS#11 link between the two. Keys marked
// CKA_PRIVATE are visible only after a user log-in, so before it the answer can be kNoPrivateKey
// although the key exists.
std::optional<PrivateKey> findPrivateKey(Session& session, ByteView id, Error& error) {
    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
    auto handles = findObjects(session, {attribute(CKA_CLASS, objectClass), attribute(CKA_ID, id)}, error);
    if (!handles) return std::nullopt;
    // An empty id links nothing, even if the search found keys that have an empty id too. The test
    // comes after the search, so a closed session is still reported as such.
    if (handles->empty() || id.empty()) {
        fail(error, kNoPrivateKey, "the certificate has no private key on the token");
        return std::nullopt;
    }
    PrivateKey key;
    // If several private keys share the id, the first one the module listed is taken.
    key.handle = handles->front();
    auto kind = keyKind(session, key.handle, error);
    if (!kind) return std::nullopt;
    key.kind = *kind;
    key.id.assign(id.begin(), id.end());
    Error optional;
    key.label = asText(readAttribute(session, key.handle, CKA_LABEL, optional));
    return key;
}

std::vector<CertificateWithKey> findCertificatesWithKeys(Session& session, Error& error) {
    std::vector<CertificateWithKey> result;
    auto certificates = findCertificates(session, error);
    if (!error.ok()) return result;
    for (auto& certificate : certificates) {
        if (certificate.id.empty()) continue;
        // A certificate without a usable key, such as a CA certificate, is no failure of the
        // search. With three certificates of which the second has no key, the result holds the
        // first and third. Other errors concern the session or token and end the search with an
        // empty result.
        Error keyError;
        auto key = findPrivateKey(session, certificate.id, keyError);
        if (!key) {
            if (keyError.code == kNoPrivateKey || keyError.code == kUnsupportedKey) continue;
            error = keyError;
            return {};
        }
        result.push_back({std::move(certificate), std::move(*key)});
    }
    return result;
}

bool destroyObject(Session& session, CK_OBJECT_HANDLE object, Error& error) {
    if (!session.isOpen()) return fail(error, kNoToken, "no session open");
    return check(session.functions()->C_DestroyObject(session.handle(), object), "C_DestroyObject", error);
}

// Filters by id alone, so a certificate, public key and private key that share it all go. Finding
// nothing counts as success.
bool destroyObjectsWithId(Session& session, ByteView id, Error& error) {
    if (id.empty()) return fail(error, kBadInput, "no object id");
    auto handles = findObjects(session, {attribute(CKA_ID, id)}, error);
    if (!handles) return false;
    bool ok = true;
    // The call stands before "&& ok" so that it runs even after an earlier failure. If the second
    // of three objects cannot be destroyed, the third is still tried and the result is false.
    for (CK_OBJECT_HANDLE handle : *handles) ok = destroyObject(session, handle, error) && ok;
    return ok;
}

// Finds the id under which a certificate should be stored so that findPrivateKey will match it to
// its key: the public key objects are compared by their SubjectPublicKeyInfo, and the id of the
// matching one is returned.
std::optional<Bytes> findKeyIdForPublicKey(Session& session, ByteView publicKeyInfoDer, Error& error) {
    CK_OBJECT_CLASS objectClass = CKO_PUBLIC_KEY;
    auto handles = findObjects(session, {attribute(CKA_CLASS, objectClass)}, error);
    if (!handles) return std::nullopt;
    for (CK_OBJECT_HANDLE handle : *handles) {
        // A key that is of another kind or cannot be read is passed over; its error must not hide
        // a match further on.
        Error ignored;
        auto kind = keyKind(session, handle, ignored);
        if (!kind) continue;
        auto info = publicKeyInfo(session, handle, *kind, ignored);
        if (!info || !std::equal(info->begin(), info->end(), publicKeyInfoDer.begin(), publicKeyInfoDer.end()))
            continue;
        auto id = readAttribute(session, handle, CKA_ID, ignored);
        // A match without an id is of no use for linking, so the search goes on to the next
        // object.
        if (id && !id->empty()) return id;
    }
    fail(error, kNotFound, "no key pair on the token matches the certificate");
    return std::nullopt;
}

std::optional<CK_OBJECT_HANDLE> importCertificate(Session& session, ByteView der, ByteView id, std::string_view label,
                                                  Error& error) {
    if (!session.isOpen()) {
        fail(error, kNoToken, "no session open");
        return std::nullopt;
    }
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed. Requiring p at the end refuses input with extra bytes
    // after the certificate, which would otherwise be stored in CKA_VALUE as well.
    if (!certificate || p != der.data() + der.size()) {
        fail(error, kBadInput, "not a DER X.509 certificate");
        return std::nullopt;
    }
    // Works for names and integers alike. A failed encoding yields empty Bytes, and OPENSSL_free
    // accepts the null pointer left in that case.
    auto encode = [](auto* object, auto i2d) {
        unsigned char* out = nullptr;
        const int length = i2d(object, &out);
        Bytes bytes;
        if (length > 0) bytes.assign(out, out + length);
        OPENSSL_free(out);
        return bytes;
    };
    // Subject, issuer and serial are separate attributes of the object, so they are taken out of
    // the certificate here. The serial is a complete DER INTEGER: serial number 5 is stored as 02
    // 01 05. The three buffers must live until C_CreateObject returns.
    Bytes subject = encode(X509_get_subject_name(certificate.get()), i2d_X509_NAME);
    Bytes issuer = encode(X509_get_issuer_name(certificate.get()), i2d_X509_NAME);
    Bytes serial = encode(X509_get0_serialNumber(certificate.get()), i2d_ASN1_INTEGER);
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    // CKA_TOKEN makes the object outlast the session, and CKA_PRIVATE false lets the certificate
    // be found without a log-in.
    std::vector<CK_ATTRIBUTE> attributes = {
        attribute(CKA_CLASS, objectClass), attribute(CKA_CERTIFICATE_TYPE, certificateType),
        attribute(CKA_TOKEN, kTrue),       attribute(CKA_PRIVATE, kFalse),
        attribute(CKA_VALUE, der),         attribute(CKA_SUBJECT, ByteView(subject)),
        attribute(CKA_ISSUER, ByteView(issuer)), attribute(CKA_SERIAL_NUMBER, ByteView(serial)),
        attribute(CKA_ID, id),             attribute(CKA_LABEL, label)};
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (!check(session.functions()->C_CreateObject(session.handle(), attributes.data(), attributes.size(), &handle),
               "C_CreateObject", error))
        return std::nullopt;
    return handle;
}

// Copies the key's numbers into a template and creates a token object from it. Id and label are
// taken as given; an id equal to the certificate's is what lets findPrivateKey pair them later.
std::optional<PrivateKey> importPrivateKey(Session& session, EVP_PKEY* key, ByteView id, std::string_view label,
                                           Error& error) {
    if (!session.isOpen()) {
        fail(error, kNoToken, "no session open");
        return std::nullopt;
    }
    if (!key) {
        fail(error, kBadInput, "no key");
        return std::nullopt;
    }
    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType;
    PrivateKey result;
    std::vector<CK_ATTRIBUTE> attributes = {attribute(CKA_CLASS, objectClass), attribute(CKA_TOKEN, kTrue),
                                            attribute(CKA_PRIVATE, kTrue),     attribute(CKA_SENSITIVE, kTrue),
                                            attribute(CKA_SIGN, kTrue),        attribute(CKA_ID, id),
                                            attribute(CKA_LABEL, label)};
    std::vector<Bytes> numbers;  // secret values, wiped below
    Bytes curve;
    // The attributes point into these buffers. Eight is the count of numbers pushed for RSA, so
    // the vector does not reallocate while they are in use.
    numbers.reserve(8);
    // Adds one number to the template. The value is moved, not copied, so no second buffer with
    // secret bytes is left outside the reach of the wipe at the end.
    auto push = [&](CK_ATTRIBUTE_TYPE type, const char* name) {
        auto value = bnParam(key, name);
        if (!value) return false;
        numbers.push_back(std::move(*value));
        attributes.push_back(attribute(type, ByteView(numbers.back())));
        return true;
    };
    bool complete = false;
    if (EVP_PKEY_is_a(key, "RSA")) {
        keyType = CKK_RSA;
        result.kind = KeyKind::rsa;
        attributes.push_back(attribute(CKA_DECRYPT, kTrue));
        // The chain stops at the first number the key lacks. A key with only its public half
        // passes modulus and exponent, fails at the private exponent and ends as kBadInput without
        // reaching the token.
        complete = push(CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N) && push(CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E) &&
                   push(CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D) &&
                   push(CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1) && push(CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2) &&
                   push(CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1) &&
                   push(CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2) &&
                   push(CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    } else if (EVP_PKEY_is_a(key, "EC")) {
        keyType = CKK_EC;
        result.kind = KeyKind::ec;
        char group[80] = {};
        size_t groupLength = 0;
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength)) {
            if (auto params = curveParams(group)) {
                // Moved to the outer variable because the attribute points to these bytes and
                // params ends with this block.
                curve = std::move(*params);
                attributes.push_back(attribute(CKA_EC_PARAMS, ByteView(curve)));
                complete = push(CKA_VALUE, OSSL_PKEY_PARAM_PRIV_KEY);
            }
        }
    } else {
        fail(error, kUnsupportedKey, "the key is neither RSA nor EC");
        return std::nullopt;
    }
    attributes.push_back(attribute(CKA_KEY_TYPE, keyType));
    std::optional<PrivateKey> answer;
    // From here on there is no early return: failure and success both run through the wipe below.
    // The return for an unsupported key comes before any number has been read.
    if (!complete) {
        fail(error, kBadInput, "the private key lacks some of its numbers");
    } else {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        if (check(session.functions()->C_CreateObject(session.handle(), attributes.data(), attributes.size(), &handle),
                  "C_CreateObject", error)) {
            result.handle = handle;
            result.id.assign(id.begin(), id.end());
            result.label = std::string(label);
            answer = std::move(result);
        }
    }
    for (auto& number : numbers) wipeBytes(number);
    return answer;
}

// Makes the pair on the token itself; the private key is marked sensitive and not extractable, and
// the caller gets its handle plus the public key in encoded form.
std::optional<GeneratedKey> generateKeyPair(Session& session, const KeySpec& spec, ByteView id, std::string_view label,
                                            Error& error) {
    if (!session.isOpen()) {
        fail(error, kNoToken, "no session open");
        return std::nullopt;
    }
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
    // Copied to a CK_ULONG because the attribute passes the address and size of the variable, and
    // CKA_MODULUS_BITS has exactly that type.
    CK_ULONG bits = spec.rsaBits;
    // 65537 in big-endian form: 1 * 65536 + 0 * 256 + 1.
    static const unsigned char kExponent[] = {0x01, 0x00, 0x01};
    CK_MECHANISM mechanism{};
    std::vector<CK_ATTRIBUTE> publicTemplate = {attribute(CKA_CLASS, publicClass), attribute(CKA_TOKEN, kTrue),
                                                attribute(CKA_VERIFY, kTrue), attribute(CKA_ID, id),
                                                attribute(CKA_LABEL, label)};
    std::vector<CK_ATTRIBUTE> privateTemplate = {attribute(CKA_CLASS, privateClass), attribute(CKA_TOKEN, kTrue),
                                                 attribute(CKA_PRIVATE, kTrue),     attribute(CKA_SENSITIVE, kTrue),
                                                 attribute(CKA_EXTRACTABLE, kFalse), attribute(CKA_SIGN, kTrue),
                                                 attribute(CKA_ID, id),             attribute(CKA_LABEL, label)};
    Bytes curve;
    if (spec.kind == KeyKind::rsa) {
        if (bits < 1024 || bits > 16384) {
            fail(error, kBadInput, "RSA key size out of range");
            return std::nullopt;
        }
        mechanism.mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN;
        publicTemplate.push_back(attribute(CKA_MODULUS_BITS, bits));
        publicTemplate.push_back(attribute(CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent));
        publicTemplate.push_back(attribute(CKA_ENCRYPT, kTrue));
        privateTemplate.push_back(attribute(CKA_DECRYPT, kTrue));
    } else {
        // The curve goes into the public template only; the private key gets its own from the
        // generation. The mechanism settles the key type, so neither template names one.
        auto params = curveParams(spec.curve);
        if (!params) {
            fail(error, kBadInput, "unknown curve: " + spec.curve);
            return std::nullopt;
        }
        curve = std::move(*params);
        mechanism.mechanism = CKM_EC_KEY_PAIR_GEN;
        publicTemplate.push_back(attribute(CKA_EC_PARAMS, ByteView(curve)));
    }
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    if (!check(session.functions()->C_GenerateKeyPair(session.handle(), &mechanism, publicTemplate.data(),
                                                       publicTemplate.size(), privateTemplate.data(),
                                                       privateTemplate.size(), &publicKey, &privateKey),
               "C_GenerateKeyPair", error))
        return std::nullopt;
    // The public half is read back from the token, since C_GenerateKeyPair returns only handles.
    auto info = publicKeyInfo(session, publicKey, spec.kind, error);
    if (!info) {
        // Leave nothing half made on the token.
        session.functions()->C_DestroyObject(session.handle(), publicKey);
        // Called directly and not through destroyObject, so that error still tells why the public
        // key could not be read.
        session.functions()->C_DestroyObject(session.handle(), privateKey);
        return std::nullopt;
    }
    GeneratedKey generated;
    generated.key.handle = privateKey;
    generated.key.kind = spec.kind;
    generated.key.id.assign(id.begin(), id.end());
    generated.key.label = std::string(label);
    generated.publicKeyInfo = std::move(*info);
    return generated;
}

}  // namespace lumivane::token
