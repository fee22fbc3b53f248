#include "admin/chromium_trust.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/admin_commands.h"
#include "app/install_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/firefox_trust.h"

namespace lumivane::admin {
namespace {

namespace fs = std::filesystem;

// Runs certutil with an argument vector (never a shell) and waits for it. Its standard input is
// /dev/null, so a database with a password makes it fail instead of waiting for a prompt.
ProgramRun runCertutil(const std::string& certutil, const std::vector<std::string>& arguments) {
    return runToEnd(SpawnRequest{.program = certutil, .arguments = arguments, .environment = {}, .quiet = true});
}

int certutilFailed(const std::string& what, const ProgramRun& run) {
    return fail(what + " failed (certutil exit status " + std::to_string(run.status) + ")" +
                (run.output.empty() ? std::string() : ":\n" + run.output));
}

// ~/.pki and ~/.pki/nssdb are private to the user, as NSS itself makes them.
bool makePrivateFolders(const fs::path& database) {
    std::error_code ec;
    for (const fs::path& folder : {database.parent_path(), database}) {
        if (fs::is_directory(folder, ec)) continue;
        if (!fs::create_directory(folder, ec)) return false;
        fs::permissions(folder, fs::perms::owner_all, ec);
        if (ec) return false;
    }
    return true;
}

// An empty database without a password, the way Chromium makes it at its first start.
int createDatabase(const std::string& certutil, const std::string& database) {
    if (!makePrivateFolders(database)) return fail("cannot create the folder " + database);
    const ProgramRun run = runCertutil(certutil, {"-N", "-d", "sql:" + database, "--empty-password"});
    if (run.status != 0) return certutilFailed("creating the NSS database " + database, run);
    std::printf("created the NSS database %s\n", database.c_str());
    return 0;
}

}  // namespace

int trustChromium(const AdminArgs& args) {
    if (!args.has("--folder") || !args.positional.empty()) {
        return fail("trust-chromium needs --folder FOLDER, the installation's program folder");
    }
    const InstallConfig install = loadInstallConfig(args.option("--folder"));
    if (!fileExists(install.firefoxCaFile)) return fail("no CA certificate at " + install.firefoxCaFile);
    if (!isExecutableFile(install.certutilPath)) {
        return fail("certutil is not at " + install.certutilPath + " (Debian package libnss3-tools)");
    }
    const std::string database =
        args.has("--nssdb") ? args.option("--nssdb") : joinPath(homeFolder(), ".pki/nssdb");
    if (!fileExists(joinPath(database, "cert9.db"))) {
        if (const int status = createDatabase(install.certutilPath, database); status != 0) return status;
    }
    const ProgramRun added =
        runCertutil(install.certutilPath, {"-A", "-d", "sql:" + database, "-t", "C,,", "-n",
                                           std::string(kFirefoxCaNickname), "-i", install.firefoxCaFile});
    if (added.status != 0) return certutilFailed("importing " + install.firefoxCaFile, added);
    std::printf("imported %s into %s as \"%s\", trusted for TLS servers; restart Chromium to use it\n",
                install.firefoxCaFile.c_str(), database.c_str(), std::string(kFirefoxCaNickname).c_str());
    return 0;
}

}  // namespace lumivane::admin
