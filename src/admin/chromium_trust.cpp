#include "admin/chromium_trust.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/admin_commands.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/install_config.h"

extern char** environ;

namespace lumivane::admin {
namespace {

namespace fs = std::filesystem;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct RunResult {
    int status = -1;  // exit status, -1 when it could not run or did not exit normally
    std::string output;
};

// Runs certutil with an argument vector (never a shell) and waits for it. Its standard input is
// /dev/null, so a database with a password makes it fail instead of waiting for a prompt.
RunResult runCertutil(const std::string& certutil, const std::vector<std::string>& arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    std::vector<std::string> args = {certutil};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, certutil.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (spawned != 0) return {};

    RunResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

int certutilFailed(const std::string& what, const RunResult& run) {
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
    const RunResult run = runCertutil(certutil, {"-N", "-d", "sql:" + database, "--empty-password"});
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
    if (::access(install.certutilPath.c_str(), X_OK) != 0) {
        return fail("certutil is not at " + install.certutilPath + " (Debian package libnss3-tools)");
    }
    const std::string database =
        args.has("--nssdb") ? args.option("--nssdb") : joinPath(homeFolder(), ".pki/nssdb");
    if (!fileExists(joinPath(database, "cert9.db"))) {
        if (const int status = createDatabase(install.certutilPath, database); status != 0) return status;
    }
    const RunResult added =
        runCertutil(install.certutilPath, {"-A", "-d", "sql:" + database, "-t", "C,,", "-n",
                                           std::string(kChromiumCaNickname), "-i", install.firefoxCaFile});
    if (added.status != 0) return certutilFailed("importing " + install.firefoxCaFile, added);
    std::printf("imported %s into %s as \"%s\", trusted for TLS servers; restart Chromium to use it\n",
                install.firefoxCaFile.c_str(), database.c_str(), std::string(kChromiumCaNickname).c_str());
    return 0;
}

}  // namespace lumivane::admin
