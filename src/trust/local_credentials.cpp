/*
 * Makes a self-signed CA and a localhost certificate under it with OpenSSL, and stores them
 * together with the installation's random secret values. makeInstallationCredentials drives it
 * all: it calls makeLocalCredentials when the certificate or the key file is absent, then fills in
 * whichever secrets are still empty. Both certificates start in newCertificate, which leaves
 * issuer, extensions and signature to its caller. The helpers signal failure by null, false or an
 * empty string, and the public functions turn that into nullopt or an error text.
 */
#include "trust/local_credentials.h"

#include <cstdint>
#include <ctime>
#include <iterator>
#include <string_view>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "app/install_config.h"
#include "common/hex.h"
#include "common/openssl_ptr.h"
#include "common/random.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace lumivane {
namespace {

using X509ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;

// Ten years of 365 days, 315,360,000 seconds, which still fits a 32-bit long, the type
// X509_gmtime_adj takes.
constexpr long kValidSeconds = 3650L * 24 * 60 * 60;

EvpPkeyPtr newRsaKey() { return EvpPkeyPtr(EVP_RSA_gen(2048)); }

// Adds one extension written in OpenSSL's configuration syntax, with `issuer` and `subject` for
// the key identifiers.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    // The context starts as uninitialised stack memory and X509V3_set_ctx does not touch its
    // database pointer, so that pointer has to be nulled separately.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext appends (-1) a copy, so the extension made here is still freed by its own
    // pointer.
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool setName(X509_NAME* name, const char* commonName) {
    const auto add = [&](const char* field, const char* text) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(text),
                                          -1, -1, 0) == 1;
    };
    return add("O", "Lumivane") && add("CN", commonName);
}

// A certificate of `key` named `commonName`, valid from now on, with a random positive serial.
X509Ptr newCertificate(EVP_PKEY* key, const char* commonName) {
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) return nullptr;
    uint8_t serial[16];
    secureRandomBytes(serial);
    // Clearing the top bit keeps the DER integer free of an extra sign byte, and setting the
    // lowest bit keeps the first byte from being zero: 0x80 becomes 0x00, then 0x01. The serial
    // thus takes exactly 16 bytes, within the 20 that X.509 allows.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;  // positive and of full length
    OpenSslPtr<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get()))) return nullptr;
    if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidSeconds) ||
        X509_set_pubkey(certificate.get(), key) != 1 || !setName(X509_get_subject_name(certificate.get()), commonName)) {
        return nullptr;
    }
    return certificate;
}

// Given a null pointer, i2d_X509 allocates the buffer itself, so it must be released with
// OPENSSL_free once copied. Empty on failure.
std::string derOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return {};
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

std::string pemOf(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    return bio && PEM_write_bio_X509(bio.get(), certificate) == 1 ? bioBytes(bio.get()) : std::string{};
}

// No cipher and no passphrase are passed, so the key comes out in the clear and the mode of the
// file it goes to has to protect it. Empty on failure.
std::string pkcs8DerOf(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    return bio && i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1
               ? bioBytes(bio.get())
               : std::string{};
}

// `count` characters of `alphabet`, each drawn without bias.
std::string randomText(std::string_view alphabet, size_t count) {
    // Draws at or above the largest multiple of the alphabet's size are thrown away, since the
    // remainder would favour the first characters. For 36 characters the limit is 4294967292, so
    // only the top four 32-bit values are redrawn. The alphabet must not be empty, as its size is
    // a divisor.
    std::string text;
    const uint32_t limit = UINT32_MAX - UINT32_MAX % alphabet.size();
    while (text.size() < count) {
        const uint32_t value = secureRandom32();
        if (value < limit) text.push_back(alphabet[value % alphabet.size()]);
    }
    return text;
}

std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    secureRandomBytes({reinterpret_cast<uint8_t*>(raw.data()), raw.size()});
    return hexEncodeUpper(raw);
}

}  // namespace

std::optional<LocalCredentials> makeLocalCredentials() {
    const EvpPkeyPtr caKey = newRsaKey();
    const EvpPkeyPtr key = newRsaKey();
    if (!caKey || !key) return std::nullopt;

    // The order matters: the authority key identifier is copied from the issuer's subject key
    // identifier, here the CA's own, so that one must be added first. The signature covers
    // everything else and therefore comes last. With pathlen:0 no further CA can stand below this
    // one.
    const X509Ptr ca = newCertificate(caKey.get(), "Lumivane Local CA");
    if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
        !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExtension(ca.get(), ca.get(), NID_name_constraints,
                      "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255") ||
        !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) {
        return std::nullopt;
    }

    // Passing `ca` as issuer takes the authority key identifier from the CA, and the signature is
    // made with caKey, not with the leaf's own key. The alternative names must stay within the
    // CA's name constraints: another host name here would need a matching permitted entry there,
    // or verification would reject the certificate.
    const X509Ptr leaf = newCertificate(key.get(), "localhost");
    if (!leaf || X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get())) != 1 ||
        !addExtension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !addExtension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
        !addExtension(leaf.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
        !addExtension(leaf.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(leaf.get(), caKey.get(), EVP_sha256()) <= 0) {
        return std::nullopt;
    }

    // The encoders report failure only as an empty string, so all three results are checked before
    // any of them is handed out.
    LocalCredentials credentials{pemOf(ca.get()), derOf(leaf.get()), pkcs8DerOf(key.get())};
    if (credentials.caCertificatePem.empty() || credentials.certificateDer.empty() ||
        credentials.privateKeyDer.empty()) {
        return std::nullopt;
    }
    return credentials;
}

// randomHex gives two digits per byte, so the server code has 8 + 3 * (1 + 4) = 23 characters.
InstallSecrets makeInstallSecrets() {
    constexpr std::string_view upperAndDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr std::string_view lettersAndDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return {
        .settingKey = randomHex(32),
        .defaultServerAuthCode =
            randomText(upperAndDigits, 8) + "-" + randomHex(2) + "-" + randomHex(2) + "-" + randomHex(2),
        .symCryptText = randomText(lettersAndDigits, 8),
    };
}

// `install` is not changed: secrets written here are in install.ini only, and a caller that needs
// them has to read them from there.
bool makeInstallationCredentials(const InstallConfig& install, const std::function<void(const std::string&)>& report,
                                 std::string& error) {
    const auto write = [&report](const std::string& path, const std::string& content, unsigned mode) {
        if (!writeFileAtomically(path, content, mode)) return false;
        report("wrote " + path);
        return true;
    };
    // Credentials that are there stay: the browsers already trust their CA, and a new CA would
    // have to be trusted again.
    if (fileExists(install.localCertFile) && fileExists(install.localKeyFile)) {
        report("kept " + install.localCertFile + " and " + install.localKeyFile);
    } else {
        // One absent file replaces the whole set. Key and certificate must match, and the old CA's
        // key is gone, so a new leaf cannot be issued under it.
        const auto credentials = makeLocalCredentials();
        if (!credentials) {
            error = "cannot make the credentials";
            return false;
        }
        // The key is unencrypted, hence readable by its owner only, while the certificates are
        // public.
        if (!write(install.localKeyFile, credentials->privateKeyDer, 0600) ||
            !write(install.localCertFile, credentials->certificateDer, 0644) ||
            !write(install.firefoxCaFile, credentials->caCertificatePem, 0644)) {
            error = "cannot write the credentials into " + install.dataFolder;
            return false;
        }
    }

    // Secret values that are set stay too: setting.ini's enciphered code needs its settingKey,
    // and servers know the installation's code.
    const std::string iniPath = joinPath(install.dataFolder, "install.ini");
    // A user's own install.ini holds nothing but these secrets: only the user may read it.
    if (install.perUserData && !fileExists(iniPath) && !writeFileAtomically(iniPath, "", 0600)) {
        error = "cannot write " + iniPath;
        return false;
    }
    const InstallSecrets secrets = makeInstallSecrets();
    // These two arrays and kUserSecretKeys run in parallel: a different order in one of them would
    // store a secret under another one's name.
    const std::string* values[] = {&install.settingKey, &install.defaultServerAuthCode, &install.symCryptText};
    const std::string* fresh[] = {&secrets.settingKey, &secrets.defaultServerAuthCode, &secrets.symCryptText};
    for (size_t i = 0; i < std::size(values); ++i) {
        if (!values[i]->empty()) continue;
        const std::string key(kUserSecretKeys[i]);
        if (!writeProfileString(iniPath, "Install", key, *fresh[i])) {
            error = "cannot write " + key + " into " + iniPath;
            return false;
        }
        report("set " + key + " in " + iniPath);
    }
    return true;
}

}  // namespace lumivane
