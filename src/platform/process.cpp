#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

#include "platform/files.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace lumivane {

static_assert(std::is_same_v<ProcessId, pid_t>, "ProcessId holds a pid_t as it is");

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

    // Standard input and output on `fd`, standard error to /dev/null.
    bool prepareConversation(int fd) {
        ok_ = ok_ && ::posix_spawn_file_actions_adddup2(&actions_, fd, 0) == 0 &&
              ::posix_spawn_file_actions_adddup2(&actions_, fd, 1) == 0 &&
              ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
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

void endProcessNow(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The system call itself: _exit may be wrapped (a sanitizer's runtime runs its exit checks
    // there, and would report the threads left running on purpose).
    ::syscall(SYS_exit_group, code);
    ::_exit(code);
}

std::optional<ProcessId> startDetached(const SpawnRequest& request) {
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
    run.started = true;
    readToEnd(readEnd.get(), run.output);  // a failed read keeps what came before it
    const int status = reap(*pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::optional<Conversation> Conversation::start(const SpawnRequest& request) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    FileActions actions;
    if (!actions.prepareConversation(theirs.get())) return std::nullopt;
    const std::optional<pid_t> pid = spawn(request, actions);
    if (!pid) return std::nullopt;
    return Conversation(*pid, ours.release());
}

Conversation::Conversation(Conversation&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

Conversation::~Conversation() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ <= 0) return;
    // The program sees the end of its input and should leave; give it a moment, then end it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            reap(pid_);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Conversation::send(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::optional<std::string> Conversation::readLine() {
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        char buffer[1024];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace lumivane
