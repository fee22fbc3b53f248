/*
 * Puts an installation's CA certificate into the current Windows user's Root store and takes it
 * out again. Both commands load the install configuration from the given folder, let caDer turn
 * the CA file into DER bytes, and pass those bytes to the store functions, which report a change
 * or a failure with an error number. Removal goes on to the NSS databases when certutil can be
 * run, and its exit code combines both parts. Outside Windows only trustWindows is built, and it
 * ends in a failure message.
 */
#include "admin/root_trust.h"

#include <openssl/x509.h>

#include <cstdio>
#include <optional>
#include <string>

#include "admin/admin_commands.h"
#include "app/install_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/root_store.h"
#include "shell/firefox_trust.h"
#include "trust/key_files.h"

namespace lumivane::admin {
#ifdef _WIN32
namespace {

// The CA certificate file in DER form; nullopt when it holds none.
std::optional<std::string> caDer(const std::string& file) {
    const X509Ptr ca = readCertificate(file);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself and returns its length. A certificate
    // that could not be read gives -1, so it shares the failure path below with a failed encoding.
    const int size = ca ? i2d_X509(ca.get(), &der) : -1;
    if (size <= 0) return std::nullopt;
    // The bytes are copied before OPENSSL_free, because the buffer belongs to OpenSSL's allocator
    // and the string must outlive it.
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

}  // namespace
#endif

int trustWindows(const AdminArgs& args) {
    if (!args.has("--folder") || !args.positional.empty()) {
        return fail("trust-windows needs --folder FOLDER, the installation's program folder");
    }
#ifdef _WIN32
    const InstallConfig install = loadInstallConfig(args.option("--folder"));
    const auto der = caDer(install.firefoxCaFile);
    if (!der) return fail("no CA certificate at " + install.firefoxCaFile);
    unsigned long error = 0;
    const RootStoreChange change = addUserRootCertificate(*der, &error);
    if (change == RootStoreChange::failed) {
        return fail("the CA could not be put in the user's Root store (error " + std::to_string(error) + ")");
    }
    std::printf("the user's Root store: %s %s\n", install.firefoxCaFile.c_str(), rootStoreChangeText(change).c_str());
    return 0;
#else
    return fail("trust-windows puts the CA into the Windows certificate store; on this system use trust-chromium");
#endif
}

// On Linux, untrust.cpp takes the CA out of the browsers, with the agent's certificate exceptions.
#ifdef _WIN32
int untrust(const AdminArgs& args) {
    if (!args.has("--folder") || !args.positional.empty()) {
        return fail("untrust needs --folder FOLDER, the installation's program folder");
    }
    const InstallConfig install = loadInstallConfig(args.option("--folder"));
    bool ok = true;
    const auto der = caDer(install.firefoxCaFile);
    if (!der) return fail("no CA certificate at " + install.firefoxCaFile);
    unsigned long error = 0;
    const RootStoreChange change = removeUserRootCertificate(*der, &error);
    if (change == RootStoreChange::failed) {
        // No return here: a failed store removal is only noted in ok, so the NSS databases are
        // still cleaned and the exit code becomes 1 at the end.
        std::fprintf(stderr, "lumivane-admin: the CA could not be taken out of the user's Root store (error %lu)\n", error);
        ok = false;
    } else {
        std::printf("the user's Root store: %s %s\n", install.firefoxCaFile.c_str(), rootStoreChangeText(change).c_str());
    }
    if (isExecutableFile(install.certutilPath)) {
        const std::string shared = args.has("--nssdb") ? args.option("--nssdb") : joinPath(homeFolder(), ".pki/nssdb");
        // The call stands left of && so that it runs even when ok is already false; with the
        // operands swapped, a store failure would skip the NSS removal.
        ok = removeFromNssDatabases(install.certutilPath, std::string(kFirefoxCaNickname), shared) && ok;
    } else {
        std::printf("no certutil at \"%s\": the NSS databases are left as they are\n", install.certutilPath.c_str());
    }
    return ok ? 0 : 1;
}
#endif

}  // namespace lumivane::admin
