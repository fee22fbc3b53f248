#include <algorithm>
#include <cstdio>

#include "admin/admin_commands.h"
#include "app/install_config.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "trust/component_files.h"
#include "trust/component_list_writer.h"
#include "trust/key_files.h"
#include "trust/regular_file.h"

namespace lumivane::admin {
namespace {

constexpr std::string_view kAgentProgram = "lumivane45";
// The desktop shell's module that the agent loads on a desktop (Linux).
constexpr std::string_view kDesktopModule = "lumivane45-desktop.so";

// What a list names unless told otherwise: the component libraries and the agent itself, with its
// desktop shell's module where the folder has one.
std::vector<std::string> defaultNames(const std::string& folder) {
    std::vector<std::string> names;
    for (std::string& name : libraryNames(folder).value_or(std::vector<std::string>{})) {
        if (regularFileSize(joinPath(folder, name))) names.push_back(std::move(name));
    }
    const std::string agent = programFileName(kAgentProgram);
    if (regularFileSize(joinPath(folder, agent))) names.push_back(agent);
    if (regularFileSize(joinPath(folder, kDesktopModule))) names.emplace_back(kDesktopModule);
    std::sort(names.begin(), names.end());
    return names;
}

// The agent opens the list with install.ini's componentListKey: refuse a maker key that does not
// match it rather than write a list that can never load.
bool matchesListKey(EVP_PKEY* maker, const InstallConfig& install) {
    if (!fileExists(install.componentListKey)) return true;
    const auto listKey = readPublicKeyPem(install.componentListKey);
    return listKey && EVP_PKEY_eq(listKey.get(), maker) == 1;
}

}  // namespace

int signList(const AdminArgs& args) {
    if (!args.has("--key") || args.positional.empty()) return fail("sign-list needs --key MAKER_KEY.pem and FOLDER");
    const std::string& folder = args.positional[0];
    const InstallConfig install = loadInstallConfig(folder);
    const std::string certFile = args.has("--cert")                       ? args.option("--cert")
                                 : !install.componentListBinding.empty() ? install.componentListBinding
                                                                         : install.localCertFile;
    const auto certificate = readRegularFile(certFile);
    if (!certificate || certificate->empty()) return fail("cannot read the localhost certificate " + certFile);
    const auto maker = readPrivateKeyPem(args.option("--key"));
    if (!maker) return fail("cannot read an unencrypted PEM private key from " + args.option("--key"));
    if (!matchesListKey(maker.get(), install)) {
        return fail("the maker key does not match " + install.componentListKey + ", so the agent could not open the list");
    }
    std::vector<std::string> names(args.positional.begin() + 1, args.positional.end());
    if (names.empty()) names = defaultNames(folder);
    if (names.empty()) return fail("no file to list in " + folder);

    std::string error;
    const auto list = makeComponentList(folder, names, *certificate, maker.get(), error);
    if (!list) return fail(error);
    const std::string path = joinPath(folder, kComponentListFile);
    if (!writeFileAtomically(path, *list, 0644)) return fail("cannot write " + path);
    std::printf("%s: %zu files listed\n", path.c_str(), names.size());
    return 0;
}

}  // namespace lumivane::admin
