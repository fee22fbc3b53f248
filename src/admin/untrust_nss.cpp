// The NSS databases that the trust set-up writes the CA into (each Firefox profile's, and the
// shared ~/.pki/nssdb that trust-chromium writes), cleared of it again.
#include <cstdio>
#include <string>
#include <vector>

#include "admin/root_trust.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/firefox_profiles.h"

namespace lumivane::admin {
namespace {

ProgramRun certutil(const std::string& program, const std::vector<std::string>& arguments) {
    return runToEnd(SpawnRequest{.program = program, .arguments = arguments, .environment = {}, .quiet = true});
}

// certutil -D takes out one certificate of the nickname; a database may hold it more than once.
bool clearDatabase(const std::string& program, const std::string& nickname, const std::string& database) {
    if (!fileExists(joinPath(database, "cert9.db"))) return true;
    const std::string sql = "sql:" + database;
    int removed = 0;
    while (removed < 16 && certutil(program, {"-L", "-d", sql, "-n", nickname}).status == 0) {
        const ProgramRun run = certutil(program, {"-D", "-d", sql, "-n", nickname});
        if (run.status != 0) {
            std::fprintf(stderr, "lumivane-admin: certutil could not remove \"%s\" from %s:\n%s\n", nickname.c_str(),
                         database.c_str(), run.output.c_str());
            return false;
        }
        ++removed;
    }
    if (removed > 0) std::printf("removed \"%s\" from %s\n", nickname.c_str(), database.c_str());
    return true;
}

}  // namespace

bool removeFromNssDatabases(const std::string& program, const std::string& nickname,
                            const std::string& sharedDatabase) {
    bool ok = clearDatabase(program, nickname, sharedDatabase);
    for (const std::string& root : firefoxProfileRoots(homeFolder())) {
        for (const std::string& profile : firefoxProfilesIn(root)) ok = clearDatabase(program, nickname, profile) && ok;
    }
    return ok;
}

}  // namespace lumivane::admin
