// The second check of the component files: each component library carries a code signature
// (appended in the kernel-module layout) from an accepted certification authority.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/openssl_ptr.h"

namespace lumivane {

struct SignerPolicy {
    std::string trustAnchorsFile;                  // PEM certificates the signer must chain to
    std::vector<std::string> acceptedIssuerNames;  // fragments of accepted issuers' names
};

// Checks the file's appended signature: a detached CMS SignedData over the bytes before it,
// whose first signer holds a code-signing certificate that chains to the trust anchors and
// whose issuer's display name contains one of the accepted fragments. Writes the signer's
// serial number to `serialOut` once the signature is found valid.
bool checkFileSignature(const std::string& path, const SignerPolicy& policy, std::FILE* serialOut = stdout);
// The same check on a file's bytes, already read.
bool checkSignature(std::string_view file, const SignerPolicy& policy, std::FILE* serialOut = stdout);

// The name a user sees for a certificate name: its first common name, else organisational unit,
// else organisation, else e-mail address; nullopt when it has none of them.
std::optional<std::string> simpleDisplayName(const X509_NAME* name);

// The file without its appended signature, when it carries a well-formed one; else the file.
std::string_view unsignedContent(std::string_view file);

// A detached CMS SignedData (DER) over `content`, by `signer` with `key`, carrying the signer's
// certificate and `chain` (may be null). Empty on failure.
std::string signContent(std::string_view content, X509* signer, EVP_PKEY* key, STACK_OF(X509) * chain);

}  // namespace lumivane
