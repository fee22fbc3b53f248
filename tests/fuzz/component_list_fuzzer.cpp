// The component file list and the components' appended signatures, the files that decide
// which libraries the agent loads. The list's text, its sizes, its sealed blocks and the
// signature trailers are read from bytes of any shape; nothing that the maker's keys did not
// produce may pass.
#include <fuzzer/FuzzedDataProvider.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/hex.h"
#include "common/openssl_ptr.h"
#include "common/sha256.h"
#include "common/text.h"
#include "trust/appended_signature.h"
#include "trust/component_files.h"
#include "trust/component_list_text.h"
#include "trust/file_signer.h"
#include "trust/key_files.h"
#include "trust/list_blocks.h"
#include "fuzz_support.h"

namespace {

using namespace lumivane;

constexpr std::string_view kLibraryContent = "a component library";
constexpr std::string_view kCertificateBytes = "the localhost certificate";

// A maker key for sealing lists, and a signing CA whose key is gone: no input can carry a
// signature that chains to it.
struct Keys {
    fuzz::ScratchFolder folder;
    EvpPkeyPtr maker{EVP_RSA_gen(2048)};
    std::string anchors = folder.file("anchors.pem");

    Keys() {
        FUZZ_CHECK(maker);
        fuzz::writeBytes(folder.file("list.pub.pem"), publicKeyPem(maker.get()));
        EvpPkeyPtr caKey(EVP_EC_gen("P-256"));
        X509Ptr ca(X509_new());
        X509_set_version(ca.get(), 2);
        X509_NAME* name = X509_get_subject_name(ca.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz CA"), -1, -1, 0);
        X509_set_issuer_name(ca.get(), name);
        X509_gmtime_adj(X509_getm_notBefore(ca.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(ca.get()), 86400);
        X509_set_pubkey(ca.get(), caKey.get());
        X509_sign(ca.get(), caKey.get(), EVP_sha256());
        FILE* out = std::fopen(anchors.c_str(), "w");
        FUZZ_CHECK(out && PEM_write_X509(out, ca.get()) == 1);
        std::fclose(out);
        fuzz::writeBytes(folder.file("VESKATM.dll"), kLibraryContent);
    }
};

Keys& keys() {
    static Keys k;
    return k;
}

// strtol with base 0 on a platform with 32-bit long.
void checkListSize(const std::string& text) {
    const std::string terminated = text.substr(0, text.find('\0'));
    long long expected = std::strtoll(terminated.c_str(), nullptr, 0);
    expected = std::min<long long>(std::max<long long>(expected, INT32_MIN), INT32_MAX);
    FUZZ_CHECK(readListSize(text) == expected);
}

void checkListText(const std::string& text, const std::string& name, uint32_t size) {
    for (const auto& entry : parseComponentList(text)) FUZZ_CHECK(entry.digest.empty() || entry.digest.size() == 32);
    // A line the admin tool writes reads back as it was, also after any text without a NUL.
    if (name.empty() || name.find_first_of(std::string_view("=\r\n\0", 4)) != std::string::npos || !isValidUtf8(name) ||
        name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t') {
        return;
    }
    const Sha256Digest digest = sha256(name);
    const std::string line = componentListLine(name, digest, size);
    const std::string before = text.find('\0') == std::string::npos ? text + "\r\n" : std::string();
    const auto entries = parseComponentList(before + line);
    FUZZ_CHECK(!entries.empty());
    FUZZ_CHECK(entries.back().name == utf8ToUtf16(name));
    FUZZ_CHECK(std::equal(digest.begin(), digest.end(), entries.back().digest.begin(), entries.back().digest.end()));
    FUZZ_CHECK(entries.back().size == static_cast<int32_t>(std::min<uint32_t>(size, INT32_MAX)));
}

void checkSignatureFile(const std::string& file) {
    if (const auto split = splitAppendedSignature(file)) {
        FUZZ_CHECK(split->content.size() + split->signature.size() + kSignatureTrailerSize + kSignatureMagic.size() ==
                   file.size());
        FUZZ_CHECK(appendSignature(split->content, split->signature) == file);
    }
    const std::string path = keys().folder.file("signed.dll");
    fuzz::writeBytes(path, file);
    FUZZ_CHECK(!checkFileSignature(path, SignerPolicy{keys().anchors, {"Fuzz"}}, nullptr));
}

// The whole load: the text sealed with the maker's key, as Lumivane.ini beside one library
// whose signature cannot pass. The files pass only if every entry the text names matches.
void checkSealedList(const std::string& plaintext) {
    Keys& k = keys();
    const EvpPkeyPtr publicKey = readPublicKeyPem(k.folder.file("list.pub.pem"));
    const auto sealed = sealListText(plaintext, k.maker.get());
    if (!sealed) return;
    const auto recovered = recoverListText(*sealed, publicKey.get());
    FUZZ_CHECK(recovered && recovered->starts_with(plaintext) && recovered->size() == sealed->size());
    fuzz::writeBytes(k.folder.file(kComponentListFile), hexEncodeUpper(std::span<const uint8_t>(*sealed)));

    ComponentFileList list({k.folder.file("list.pub.pem"), {"VESKATM"}, SignerPolicy{k.anchors, {"Fuzz"}}});
    list.setDigestKey(kCertificateBytes);
    const VerificationResult result = list.verifyComponentFiles(k.folder.path());
    if (result.outcome != VerificationOutcome::passed) return;
    const auto entries = parseComponentList(plaintext);
    FUZZ_CHECK(!entries.empty() && !result.listedFilesFailed);
    const Sha256Digest key = sha256(kCertificateBytes);
    const Sha256Digest expected = sha256(std::string(key.begin(), key.end()) + std::string(kLibraryContent));
    for (const auto& entry : entries) {
        FUZZ_CHECK(entry.size == static_cast<int32_t>(kLibraryContent.size()));
        FUZZ_CHECK(std::equal(expected.begin(), expected.end(), entry.digest.begin(), entry.digest.end()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const bool sealed = input.ConsumeIntegralInRange(0, 3) == 3;  // sealing is slow: one input in four
    const std::string name = input.ConsumeRandomLengthString(32);
    const uint32_t listedSize = input.ConsumeIntegral<uint32_t>();
    const std::string text = input.ConsumeRemainingBytesAsString();

    checkListSize(text.substr(0, 40));
    checkListText(text, name, listedSize);
    checkSignatureFile(text);
    const auto recovered = recoverListText(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                           readPublicKeyPem(keys().folder.file("list.pub.pem")).get());
    FUZZ_CHECK(!recovered || recovered->size() == text.size());
    if (sealed && text.size() <= 2 * 256) checkSealedList(text);
    return 0;
}
