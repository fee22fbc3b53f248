#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace lumivane {
namespace {

// The child's environment: the agent's own, with the requested variables replaced or added.
std::vector<std::string> childEnvironment(const SpawnRequest& request) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : request.environment) {
            replaced = replaced || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                                    entry[name.size()] == '=');
        }
        if (!replaced) entries.emplace_back(entry);
    }
    for (const auto& [name, value] : request.environment) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    bool prepare(bool quiet) {
        if (!ok_) return false;
        if (quiet) {
            ok_ = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                  ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                  ::posix_spawn_file_actions_adddup2(&actions_, 1, 2) == 0;
        }
        return closeTheRest();
    }

    // Standard input from /dev/null, standard output and error to `outputFd`.
    bool prepareCollecting(int outputFd) {
        ok_ = ok_ && ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              ::posix_spawn_file_actions_adddup2(&actions_, outputFd, 1) == 0 &&
              ::posix_spawn_file_actions_adddup2(&actions_, outputFd, 2) == 0;
        return closeTheRest();
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    // Listening sockets and log files opened without O_CLOEXEC stay with the agent.
    bool closeTheRest() { return ok_ && ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0; }

    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// The child starts with no blocked signals and default handlers: the agent may block SIGTERM in
// its threads to handle it in one place, and a child must not inherit that.
class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    bool prepare() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        return ok_ && ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Starts the request's program with the prepared file actions.
std::optional<pid_t> spawn(const SpawnRequest& request, const FileActions& actions) {
    std::vector<std::string> argumentTexts{request.program};
    argumentTexts.insert(argumentTexts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<std::string> environmentTexts = childEnvironment(request);
    std::vector<char*> argv = pointers(argumentTexts);
    std::vector<char*> envp = pointers(environmentTexts);
    SpawnAttributes attributes;
    if (!attributes.prepare()) return std::nullopt;
    pid_t pid = 0;
    if (::posix_spawn(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data()) != 0) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

std::optional<pid_t> startDetached(const SpawnRequest& request) {
    FileActions actions;
    if (!actions.prepare(request.quiet)) return std::nullopt;
    const std::optional<pid_t> pid = spawn(request, actions);
    if (!pid) return std::nullopt;
    try {
        std::thread(reap, *pid).detach();
    } catch (const std::system_error&) {
        // No thread to spare. Waiting here could block the caller for the child's whole life, so
        // the child stays unreaped until the agent ends and init collects it.
    }
    return pid;
}

ProgramRun runToEnd(const SpawnRequest& request) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    FileActions actions;
    if (!actions.prepareCollecting(writeEnd.get())) return {};
    const std::optional<pid_t> pid = spawn(request, actions);
    writeEnd.reset();  // the child's copies are the only writers left: the read below ends with them
    if (!pid) return {};

    ProgramRun run;
    readToEnd(readEnd.get(), run.output);  // a failed read keeps what came before it
    const int status = reap(*pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace lumivane
