// The certificate-store component's error codes and the exception that carries one inside the
// library. No exception leaves an export: the export wrappers turn it into the code answered by
// GetErrorCode and the message answered by GetErrorMsg.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lumivane::capi {

// Every number an export answers for a failure. 0 is success; the values are documented in
// docs/capi-component.md and never change meaning.
enum class Code : int32_t {
    ok = 0,
    notSupported = 1001,      // the export has no meaning in this component
    badArgument = 1002,       // an empty data text, a number out of its range, a malformed name
    fileMissing = 1003,       // the path does not exist
    notAFile = 1004,          // the path is a folder or another non-regular file
    fileUnreadable = 1005,    // the file exists but cannot be read
    fileUnwritable = 1006,    // the file cannot be written
    wrongPassword = 1007,     // the PFX password does not open the file
    damagedPfx = 1008,        // the file is not a PKCS#12 structure
    pfxWithoutKey = 1009,     // the PFX holds no private key or no certificate
    keyMismatch = 1010,       // a certificate that does not belong to the key
    indexOutOfRange = 1011,   // a store index below 0 or beyond the last certificate
    noSigner = 1012,          // no signer has been chosen
    noMatch = 1013,           // no store certificate with a key matches the text
    storeUnavailable = 1014,  // the NSS database cannot be opened (or is protected by a password)
    storeRefused = 1015,      // the NSS database refused a change (read-only, locked)
    notExtractable = 1016,    // the key is marked not extractable
    passwordLength = 1017,    // a new password outside the preset length range
    badEncoding = 1018,       // Base64, hexadecimal or DER that cannot be decoded
    cryptoFailure = 1019,     // an OpenSSL step failed
    decryptFailed = 1020,     // the data was not made for this key or password, or was changed
    noPendingKey = 1021,      // no key in the store belongs to the issued certificate
    noCertificate = 1022,     // no certificate to describe (nothing chosen or made yet)
};

// A failure inside the library: the component's code and message, and the lower layer's own
// code and text (a PKCS#11 return value, an OpenSSL error, an errno), answered by
// GetCapiErrorCode and GetCapiErrorMsg.
class Failure : public std::runtime_error {
public:
    Failure(Code code, const std::string& message, int32_t detailCode = 0, std::string detail = {})
        : std::runtime_error(message), code(code), detailCode(detailCode), detail(std::move(detail)) {}
    Code code;
    int32_t detailCode;
    std::string detail;
};

// Throws Failure(code, message) with OpenSSL's latest error as the detail, and clears the
// OpenSSL error queue.
[[noreturn]] void failWithOpenSsl(Code code, const std::string& message);

}  // namespace lumivane::capi
