// make-credentials: the credentials and secret values of one installation, made where it is
// installed, so that no two installations share a key.
#include <cstdio>
#include <string>

#include "admin/admin_commands.h"
#include "app/install_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "trust/local_credentials.h"

namespace lumivane::admin {
namespace {

constexpr std::string_view kSection = "Install";

bool writeFile(const std::string& path, const std::string& content, unsigned mode) {
    if (!writeFileAtomically(path, content, mode)) return false;
    std::printf("wrote %s\n", path.c_str());
    return true;
}

}  // namespace

int makeCredentials(const AdminArgs& args) {
    if (args.positional.size() != 1) return fail("make-credentials needs the program FOLDER");
    const std::string& folder = args.positional[0];
    if (!isDirectory(folder)) return fail("no folder " + folder);
    const std::string iniPath = joinPath(folder, "install.ini");
    const InstallConfig install = loadInstallConfig(folder);

    // Credentials that are there stay: the browsers already trust their CA, and a new CA would
    // have to be trusted again.
    if (fileExists(install.localCertFile) && fileExists(install.localKeyFile)) {
        std::printf("kept %s and %s\n", install.localCertFile.c_str(), install.localKeyFile.c_str());
    } else {
        const auto credentials = makeLocalCredentials();
        if (!credentials) return fail("cannot make the credentials");
        if (!writeFile(install.localKeyFile, credentials->privateKeyDer, 0600) ||
            !writeFile(install.localCertFile, credentials->certificateDer, 0644) ||
            !writeFile(install.firefoxCaFile, credentials->caCertificatePem, 0644)) {
            return fail("cannot write the credentials into " + folder);
        }
    }

    // Secret values that are set stay too: setting.ini's enciphered code needs its settingKey,
    // and servers know the installation's code.
    const InstallSecrets secrets = makeInstallSecrets();
    const std::pair<std::string_view, const std::string*> values[] = {
        {"settingKey", &install.settingKey},
        {"defaultServerAuthCode", &install.defaultServerAuthCode},
        {"symCryptText", &install.symCryptText},
    };
    const std::string* fresh[] = {&secrets.settingKey, &secrets.defaultServerAuthCode, &secrets.symCryptText};
    for (size_t i = 0; i < std::size(values); ++i) {
        if (!values[i].second->empty()) continue;
        if (!writeProfileString(iniPath, kSection, values[i].first, *fresh[i])) {
            return fail("cannot write " + std::string(values[i].first) + " into " + iniPath);
        }
        std::printf("set %s in %s\n", std::string(values[i].first).c_str(), iniPath.c_str());
    }
    return 0;
}

}  // namespace lumivane::admin
