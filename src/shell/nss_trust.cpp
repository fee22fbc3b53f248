#include "shell/nss_trust.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/firefox_profiles.h"
#include "shell/firefox_trust.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;

// Runs certutil with an argument vector (never a shell) and waits for it.
ProgramRun runCertutil(const std::string& certutil, const std::vector<std::string>& arguments) {
    return runToEnd(SpawnRequest{.program = certutil, .arguments = arguments, .environment = {}, .quiet = true});
}

std::string certutilFailed(const std::string& what, const ProgramRun& run) {
    return what + " failed (certutil exit status " + std::to_string(run.status) + ")" +
           (run.output.empty() ? std::string() : ":\n" + run.output);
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

// The Base64 lines of a PEM text, joined: two PEM files of one certificate compare equal.
std::string pemBody(const std::string& pem) {
    std::string body;
    size_t start = 0;
    while (start < pem.size()) {
        size_t end = pem.find('\n', start);
        if (end == std::string::npos) end = pem.size();
        std::string line = pem.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.find("-----") == std::string::npos) body += line;
        start = end + 1;
    }
    return body;
}

}  // namespace

std::string chromiumDatabase() { return joinPath(homeFolder(), ".pki/nssdb"); }

bool trustCaInDatabase(const std::string& certutil, const std::string& database, const std::string& caFile,
                       const std::function<void(const std::string&)>& report, std::string& error) {
    if (!fileExists(joinPath(database, "cert9.db"))) {
        // An empty database without a password, the way Chromium makes it at its first start.
        if (!makePrivateFolders(database)) {
            error = "cannot create the folder " + database;
            return false;
        }
        const ProgramRun run = runCertutil(certutil, {"-N", "-d", "sql:" + database, "--empty-password"});
        if (run.status != 0) {
            error = certutilFailed("creating the NSS database " + database, run);
            return false;
        }
        report("created the NSS database " + database);
    }
    const ProgramRun added = runCertutil(
        certutil, {"-A", "-d", "sql:" + database, "-t", "C,,", "-n", std::string(kFirefoxCaNickname), "-i", caFile});
    if (added.status != 0) {
        error = certutilFailed("importing " + caFile, added);
        return false;
    }
    return true;
}

int removeCaFromDatabase(const std::string& certutil, const std::string& database) {
    if (!fileExists(joinPath(database, "cert9.db"))) return 0;
    // certutil removes one certificate of a nickname per run; a database can hold several (a CA
    // of every installation that was trusted there). The bound keeps a certutil that reports
    // success without removing anything from running for ever.
    int removed = 0;
    while (removed < 64 &&
           runCertutil(certutil, {"-D", "-d", "sql:" + database, "-n", std::string(kFirefoxCaNickname)}).status == 0) {
        ++removed;
    }
    return removed;
}

bool databaseTrustsCa(const std::string& certutil, const std::string& database, const std::string& caPem) {
    if (!fileExists(joinPath(database, "cert9.db"))) return false;
    const std::string wanted = pemBody(caPem);
    if (wanted.empty()) return false;
    // -L -n NAME -a prints every certificate of the nickname as PEM.
    const ProgramRun listed =
        runCertutil(certutil, {"-L", "-d", "sql:" + database, "-n", std::string(kFirefoxCaNickname), "-a"});
    if (listed.status != 0 || pemBody(listed.output).find(wanted) == std::string::npos) return false;
    // The trust flags end the nickname's line of the plain listing ("C,," or "CT,c,c"); their first
    // field, the TLS one, must hold C: a CA trusted to issue server certificates.
    const ProgramRun all = runCertutil(certutil, {"-L", "-d", "sql:" + database});
    if (all.status != 0) return false;
    size_t start = 0;
    const std::string& text = all.output;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
        if (line.rfind(std::string(kFirefoxCaNickname), 0) != 0) continue;
        const size_t flags = line.find_last_of(' ');
        if (flags == std::string::npos) continue;
        const std::string ssl = line.substr(flags + 1, line.find(',', flags) - flags - 1);
        if (ssl.find('C') != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> firefoxProfileFolders() {
    std::vector<std::string> profiles;
    for (const std::string& root : firefoxProfileRoots(homeFolder())) {
        for (std::string& profile : firefoxProfilesIn(root)) profiles.push_back(std::move(profile));
    }
    return profiles;
}

}  // namespace lumivane
