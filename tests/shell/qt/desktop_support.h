// Helpers of the desktop tests: programs in the background, a virtual X display (Xvfb) and
// what the X tools tell about the agent's windows and processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/eventually.h"

extern char** environ;

namespace lumivane::test::desktop {


inline bool haveProgram(const std::string& name) {
    std::string out;
    return runProgram({"sh", "-c", "command -v " + name}, &out) == 0;
}

inline bool waitUntil(const std::function<bool()>& condition, int seconds = 20) {
    return eventually(condition, std::chrono::seconds(seconds), std::chrono::milliseconds(100));
}

// A program of the test, in the background, ended (SIGTERM) with the object.
class Background {
public:
    Background(std::vector<std::string> argv, const std::vector<std::string>& extraEnvironment,
               std::optional<int> passFd = std::nullopt) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> cargs, cenv;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (passFd) posix_spawn_file_actions_adddup2(&actions, *passFd, 3);
        if (posix_spawnp(&pid_, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Xvfb on a display number it picks itself (-displayfd), ready when it has written the number.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x640x24", "-nolisten",
                                                 "tcp"},
                        std::vector<std::string>{}, fds[1]);
        ::close(fds[1]);
        // The read end stays open while the server runs: Xvfb may write the line end later, and a
        // closed pipe would end it with SIGPIPE.
        readEnd_ = fds[0];
        pollfd ready{readEnd_, POLLIN, 0};
        char number[16] = {};
        if (::poll(&ready, 1, 20000) == 1 && ::read(readEnd_, number, sizeof number - 1) > 0) {
            display_ = ":" + std::to_string(std::atoi(number));
        }
    }
    ~VirtualDisplay() {
        server_.reset();
        if (readEnd_ >= 0) ::close(readEnd_);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    const std::string& name() const { return display_; }
    bool ready() const { return !display_.empty(); }

    // Runs an X tool on this display; its standard output.
    std::string run(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + display_});
        std::string out;
        runProgram(argv, &out);
        return out;
    }

private:
    std::optional<Background> server_;
    int readEnd_ = -1;
    std::string display_;
};

struct Window {
    std::string id;
    int x, y, width, height;
};

// The agent's windows that are not top-level: the tray icon once a tray host has embedded it.
inline std::vector<Window> embeddedIcons(const VirtualDisplay& display) {
    std::vector<Window> icons;
    std::istringstream tree(display.run({"xwininfo", "-root", "-tree"}));
    // "           0x600006 "Lumivane45": ("lumivane45" "Lumivane45")  22x30+0+0  +777+1"
    const std::regex line(
        R"(^( +)(0x[0-9a-f]+) .*\("lumivane45" "Lumivane45"\)\s+(\d+)x(\d+)\S*\s+\+(-?\d+)\+(-?\d+))");
    std::string text;
    while (std::getline(tree, text)) {
        std::smatch m;
        // Children of the root are indented by five blanks; deeper windows are embedded.
        if (std::regex_search(text, m, line) && m[1].length() > 5) {
            icons.push_back({m[2], std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[3]), std::stoi(m[4])});
        }
    }
    return icons;
}

inline std::set<std::string> visibleAgentWindows(const VirtualDisplay& display) {
    std::set<std::string> ids;
    std::istringstream out(display.run({"xdotool", "search", "--onlyvisible", "--classname", "lumivane45"}));
    for (std::string id; std::getline(out, id);) ids.insert(id);
    return ids;
}

inline bool logWindowShown(const VirtualDisplay& display) {
    for (const std::string& id : visibleAgentWindows(display)) {
        if (display.run({"xdotool", "getwindowname", id}) == "作業記錄檢視\n") return true;
    }
    return false;
}

// Processes running the program file `exe` (the restarted agent is no child of the test).
inline std::vector<pid_t> processesOf(const std::string& exe) {
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == exe) pids.push_back(std::stoi(name));
    }
    return pids;
}

// Whether a child has ended (and waits to be reaped).
inline bool ended(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(") ");
    return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

inline int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

inline void screenshot(const VirtualDisplay& display, const std::string& name) {
    const char* folder = std::getenv("LUMIVANE_SCREENSHOT_DIR");
    if (folder && *folder) display.run({"import", "-window", "root", std::string(folder) + "/" + name});
}

}  // namespace lumivane::test::desktop
