/*
 * Reads the CA file, encodes it as DER and hands the bytes to the user's Root store. Nothing is
 * returned, so the log is where a failure shows. Outside Windows the function is empty.
 */
#include "shell/root_trust.h"

#include "app/logger.h"

#ifdef _WIN32
#include <openssl/x509.h>

#include "platform/root_store.h"
#include "trust/key_files.h"
#endif

namespace lumivane {

#ifdef _WIN32
void trustInUserRootStore(const std::string& caFile, AppLogger& logger) {
    const X509Ptr ca = readCertificate(caFile);
    unsigned char* der = nullptr;
    // i2d_X509 allocates the buffer because `der` starts null, hence the OPENSSL_free after the
    // copy. A null certificate gives -1 and takes the failure path.
    const int size = ca ? i2d_X509(ca.get(), &der) : -1;
    if (size <= 0) {
        logger.logErrorText("trust: no CA certificate to put in the user's Root store", caFile);
        return;
    }
    const std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    unsigned long error = 0;
    const RootStoreChange change = addUserRootCertificate(bytes, &error);
    if (change == RootStoreChange::failed) {
        logger.logErrorDword("trust: the CA could not be put in the user's Root store, error", static_cast<uint32_t>(error));
    } else {
        logger.logDebugText("trust: the CA in the user's Root store: " + rootStoreChangeText(change), caFile);
    }
}
#else
void trustInUserRootStore(const std::string&, AppLogger&) {}
#endif

}  // namespace lumivane
