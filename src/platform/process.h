// Starting outside programs: always a program path and an argument vector, never a shell, so no
// text the agent passes on can be read as a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivane {

// A process id of the system.
using ProcessId = int32_t;

struct SpawnRequest {
    std::string program;                 // full path; no search in PATH
    std::vector<std::string> arguments;  // after argv[0], which is the program path
    // Variables set (or replaced) in the child's copy of the agent's environment; the agent's
    // own environment is never changed, so threads reading it are not disturbed.
    std::vector<std::pair<std::string, std::string>> environment;
    // Standard input, output and error go to /dev/null: the program runs unseen and can never
    // stop on a prompt.
    bool quiet = true;
};

// Starts the program and returns at once with its process id, or nullopt when it could not be
// started. The agent does not wait for it: a detached thread collects its exit status, so no
// finished child is left behind as a zombie. Descriptors other than 0, 1 and 2 are not inherited.
std::optional<ProcessId> startDetached(const SpawnRequest& request);

// Ends the process at once with exit code `code`: standard output and error are flushed, and
// nothing else runs (no destructors, no exit handlers, no library unloaded). For a stop that
// leaves a component call running on another thread, whose library must not go under it.
[[noreturn]] void endProcessNow(int code);

struct ProgramRun {
    bool started = false;
    int status = -1;  // exit status; -1 when it could not start or did not exit normally
    std::string output;  // standard output and error, interleaved
};

// Runs the program and waits for it to end. Its standard input is /dev/null, so it fails rather
// than waits for a prompt; its standard output and error are collected (`quiet` is not used).
ProgramRun runToEnd(const SpawnRequest& request);

// A program started with its standard input and output on one socket of ours (standard error
// goes to /dev/null), for a line-based dialogue such as the Assuan protocol. Writing never
// raises SIGPIPE. When the object goes, the socket is closed and the program is waited for; one
// still running two seconds later is killed.
class Conversation {
public:
    static std::optional<Conversation> start(const SpawnRequest& request);
    ~Conversation();
    Conversation(Conversation&& other) noexcept;
    Conversation& operator=(Conversation&&) = delete;
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Writes all of `text`; false when the program has gone.
    bool send(std::string_view text);
    // The next line without its line feed; nullopt when the program closed its output.
    std::optional<std::string> readLine();

private:
    Conversation(ProcessId pid, int fd) : pid_(pid), fd_(fd) {}
    ProcessId pid_ = -1;
    int fd_ = -1;
    std::string pending_;
};

}  // namespace lumivane
