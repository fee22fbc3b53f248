#include <cstdio>
#include <iostream>

#include "admin/admin_commands.h"
#include "app/install_config.h"
#include "app/settings.h"
#include "common/hex.h"
#include "platform/paths.h"
#include "trust/server_auth.h"

namespace lumivane::admin {
namespace {

bool isSettingKey(const std::string& hex) {
    const auto key = hex.size() == 64 ? hexDecode(hex) : std::nullopt;
    return key.has_value();
}

// The code as the agent takes it: setting.ini's enciphered value, else install.ini's default.
// Read without writing anything back, unlike the agent's own load.
std::string installationCode(const std::string& folder) {
    const InstallConfig install = loadInstallConfig(folder);
    return readServerAuthCode({joinPath(folder, "setting.ini"), install.settingKey, install.defaultServerAuthCode});
}

}  // namespace

int encipherAuthCode(const AdminArgs& args) {
    if (args.has("--setting-key") == args.has("--folder")) {
        return fail("encipher-auth-code needs either --setting-key or --folder");
    }
    const std::string key =
        args.has("--folder") ? loadInstallConfig(args.option("--folder")).settingKey : args.option("--setting-key");
    if (!isSettingKey(key)) return fail("the setting key must be 64 hexadecimal digits");
    // The code is read from standard input when not given, to keep it out of the process list.
    std::string code;
    if (!args.positional.empty()) code = args.positional[0];
    else std::getline(std::cin, code);
    if (code.empty() || code.find('\0') != std::string::npos) return fail("no code to encipher");
    const std::string value = encipherServerAuthCode(code, key);
    if (value.empty()) return fail("cannot encipher the code");
    std::printf("%s\n", value.c_str());
    return 0;
}

int answerChallenge(const AdminArgs& args) {
    if (args.has("--code") == args.has("--folder") || args.positional.size() != 1) {
        return fail("answer-challenge needs either --code or --folder, and the CHALLENGE");
    }
    const std::string code = args.has("--code") ? args.option("--code") : installationCode(args.option("--folder"));
    if (code.empty()) return fail("the installation has no server-authentication code");
    std::printf("%s\n", expectedServerResponse(code, args.positional[0]).c_str());
    return 0;
}

}  // namespace lumivane::admin
