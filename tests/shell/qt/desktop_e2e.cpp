// The real agent on a desktop: a virtual X display (Xvfb) with a tray host (trayer), driven with
// xdotool. The icon embeds in the tray, its menu opens on a right click, the keyboard picks
// "顯示執行記錄" and the log window shows; a tray host that starts after the agent, or again
// after it ended, still gets the icon; a second start in the same session ends at once.
//
// With LUMIVANE_SCREENSHOT_DIR set, the menu and the log window are saved there as PNG files
// (ImageMagick's import), as the README shows them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"

using namespace lumivane::test;

extern char** environ;

namespace {

bool haveProgram(const std::string& name) {
    std::string out;
    return runProgram({"sh", "-c", "command -v " + name}, &out) == 0;
}

bool waitUntil(const std::function<bool()>& condition, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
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
std::vector<Window> embeddedIcons(const VirtualDisplay& display) {
    std::vector<Window> icons;
    std::istringstream tree(display.run({"xwininfo", "-root", "-tree"}));
    // "           0x600006 "Lumivane45": ("lumivane45" "Lumivane45")  22x30+0+0  +777+1"
    const std::regex line(R"(^( +)(0x[0-9a-f]+) .*\("lumivane45" "Lumivane45"\)\s+(\d+)x(\d+)\S*\s+\+(-?\d+)\+(-?\d+))");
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

std::set<std::string> visibleAgentWindows(const VirtualDisplay& display) {
    std::set<std::string> ids;
    std::istringstream out(display.run({"xdotool", "search", "--onlyvisible", "--classname", "lumivane45"}));
    for (std::string id; std::getline(out, id);) ids.insert(id);
    return ids;
}

bool logWindowShown(const VirtualDisplay& display) {
    for (const std::string& id : visibleAgentWindows(display)) {
        if (display.run({"xdotool", "getwindowname", id}) == "作業記錄檢視\n") return true;
    }
    return false;
}

// Processes running the program file `exe` (the restarted agent is no child of the test).
std::vector<pid_t> processesOf(const std::string& exe) {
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
bool ended(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(") ");
    return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

void screenshot(const VirtualDisplay& display, const std::string& name) {
    const char* folder = std::getenv("LUMIVANE_SCREENSHOT_DIR");
    if (folder && *folder) display.run({"import", "-window", "root", std::string(folder) + "/" + name});
}

class Desktop : public ::testing::Test {
protected:
    std::optional<VirtualDisplay> display;

    void SetUp() override {
        for (const char* program : {"Xvfb", "trayer", "xdotool", "xwininfo"}) {
            if (!haveProgram(program)) {
                GTEST_SKIP() << program << " is not installed (packages xvfb, trayer, xdotool, x11-utils)";
            }
        }
        display.emplace();
        ASSERT_TRUE(display->ready()) << "Xvfb did not start";
    }

    // A right click on the embedded icon, then keys in the menu.
    void chooseFromMenu(const std::vector<std::string>& keys) const {
        ASSERT_TRUE(waitUntil([&] { return embeddedIcons(*display).size() == 1; }));
        const Window icon = embeddedIcons(*display).front();
        const auto before = visibleAgentWindows(*display);
        display->run({"xdotool", "mousemove", std::to_string(icon.x + icon.width / 2),
                      std::to_string(icon.y + icon.height / 2), "click", "3"});
        ASSERT_TRUE(waitUntil([&] { return visibleAgentWindows(*display).size() > before.size(); }));
        std::vector<std::string> press = {"xdotool", "key", "--delay", "100"};
        press.insert(press.end(), keys.begin(), keys.end());
        display->run(press);
    }

    std::unique_ptr<Background> startTrayHost() const {
        return std::make_unique<Background>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "32", "--SetDockType", "true", "--transparent", "false", "--tint",
                                     "0xdddddd"},
            std::vector<std::string>{"DISPLAY=" + display->name()});
    }

    // The agent on the display, without NOTRAY; Qt's own tray protocol (no D-Bus session bus).
    AgentOptions agentOptions() const {
        AgentOptions options;
        options.environment = {{"DISPLAY", display->name()},
                               {"QT_QPA_PLATFORM", "xcb"},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                               {"LC_ALL", "zh_TW.UTF-8"}};
        return options;
    }
};

}  // namespace

TEST_F(Desktop, TrayMenuShowsTheLogWindowAndASecondStartEndsAtOnce) {
    auto trayHost = startTrayHost();
    StagedAgent agent(agentOptions());
    ASSERT_TRUE(agent.start(0, {})) << agent.output();

    ASSERT_TRUE(waitUntil([&] { return embeddedIcons(*display).size() == 1; })) << display->run({"xwininfo", "-root", "-tree"});
    EXPECT_EQ(agent.logText().find("建立 TrayIcon 視窗失敗"), std::string::npos);
    const Window icon = embeddedIcons(*display).front();

    // A right click on the icon opens the menu: one more window of the agent shows.
    const auto before = visibleAgentWindows(*display);
    display->run({"xdotool", "mousemove", std::to_string(icon.x + icon.width / 2),
                  std::to_string(icon.y + icon.height / 2), "click", "3"});
    ASSERT_TRUE(waitUntil([&] { return visibleAgentWindows(*display).size() == before.size() + 1; }));
    EXPECT_FALSE(logWindowShown(*display));

    // The first item is disabled, so the first Down lands on "顯示執行記錄".
    display->run({"xdotool", "key", "Down"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    screenshot(*display, "tray-menu.png");
    display->run({"xdotool", "key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return logWindowShown(*display); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    screenshot(*display, "log-window.png");

    // Same logon session (runtime folder) and display: the second copy ends at once, silently.
    std::string output;
    const int status = runProgram({"env", "XDG_RUNTIME_DIR=" + agent.home() + "/../run", "HOME=" + agent.home(),
                                   "TMPDIR=" + agent.tempFolder(), "DISPLAY=" + display->name(),
                                   agent.folder() + "/lumivane45"},
                                  &output);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "");
    EXPECT_TRUE(agent.running());

    EXPECT_EQ(agent.stop(), 0);
    EXPECT_TRUE(embeddedIcons(*display).empty());
    EXPECT_NE(agent.logText().find("DEBUG - sslServer 服務已停止"), std::string::npos);
}

TEST_F(Desktop, ATrayHostThatStartsLaterOrAgainGetsTheIcon) {
    StagedAgent agent(agentOptions());
    ASSERT_TRUE(agent.start(0, {})) << agent.output();
    // No tray host yet: the error is logged and the agent serves.
    EXPECT_NE(agent.logText().find("ERROR - 建立 TrayIcon 視窗失敗"), std::string::npos) << agent.logText();
    const auto answer = agent.client()->Get("/VESK");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(embeddedIcons(*display).empty());

    auto trayHost = startTrayHost();
    EXPECT_TRUE(waitUntil([&] { return embeddedIcons(*display).size() == 1; }));

    // The tray host ends and comes back: the icon comes back with it.
    trayHost->stop();
    ASSERT_TRUE(waitUntil([&] { return embeddedIcons(*display).empty(); }));
    trayHost = startTrayHost();
    EXPECT_TRUE(waitUntil([&] { return embeddedIcons(*display).size() == 1; }));
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.stop(), 0);
}

TEST_F(Desktop, RestartAndExitAskFirstThenAct) {
    auto trayHost = startTrayHost();
    StagedAgent agent(agentOptions());
    const std::string program = agent.folder() + "/lumivane45";
    ASSERT_TRUE(agent.start(0, {})) << agent.output();
    // Whatever happens, no copy of this folder's agent outlives the test.
    struct EndAll {
        std::string program;
        ~EndAll() {
            for (const pid_t pid : processesOf(program)) ::kill(pid, SIGTERM);
        }
    } endAll{program};

    // "重新啟動", then Yes (the default button): this copy ends and a new one starts.
    chooseFromMenu({"Down", "Down", "Down", "Return"});
    ASSERT_TRUE(waitUntil([&] { return visibleAgentWindows(*display).size() >= 2; }));  // the question
    display->run({"xdotool", "key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return ended(agent.pid()); }));
    const pid_t first = agent.pid();
    EXPECT_EQ(agent.stop(), 0);  // reaps it
    ASSERT_TRUE(waitUntil([&] { return countOf(agent.output(), "Lumivane agent serving") == 2; })) << agent.output();
    ASSERT_EQ(processesOf(program).size(), 1u);
    const pid_t restarted = processesOf(program).front();
    EXPECT_NE(restarted, first);

    // The new copy has its icon back; "結束", then Yes: it ends, and no copy is left.
    chooseFromMenu({"Down", "Down", "Down", "Down", "Return"});
    ASSERT_TRUE(waitUntil([&] { return visibleAgentWindows(*display).size() >= 2; }));
    display->run({"xdotool", "key", "Return"});
    EXPECT_TRUE(waitUntil([&] { return processesOf(program).empty(); }));
    EXPECT_EQ(countOf(agent.output(), "Lumivane agent serving"), 2);
    EXPECT_EQ(countOf(agent.logText(), "DEBUG - sslServer 服務已停止"), 2);
}

TEST_F(Desktop, AutostartEntryStartsTheStagedAgentInTheSession) {
    if (!haveProgram("gio")) GTEST_SKIP() << "gio is not installed (package libglib2.0-bin)";
    TempFolder root;
    // A folder name that needs the entry's quoting rules.
    const std::string folder = root.path() + "/Program \"Files\" $HOME";
    const std::string config = root.path() + "/config";
    std::string output;
    ASSERT_EQ(runProgram({"env", "XDG_CONFIG_HOME=" + config, std::string(LUMIVANE_SOURCE_DIR) + "/scripts/stage.sh",
                          "--binary", LUMIVANE_AGENT_PATH, "--build-dir", LUMIVANE_BINARY_DIR, "--autostart", folder},
                         &output),
              0)
        << output;
    const std::string entry = config + "/autostart/lumivane45.desktop";
    if (haveProgram("desktop-file-validate")) {
        EXPECT_EQ(runProgram({"desktop-file-validate", entry}, &output), 0) << output;
    }
    std::ofstream(folder + "/setting.ini") << "[Agent]\nport=" << freeLocalPort() << "\n";
    for (const std::string& dir : {root.path() + "/home", root.path() + "/tmp", root.path() + "/tmp/vesk_Lumivane",
                                   root.path() + "/run"}) {
        ::mkdir(dir.c_str(), 0700);
    }
    const std::string program = folder + "/lumivane45";
    struct EndAll {
        std::string program;
        ~EndAll() {
            for (const pid_t pid : processesOf(program)) ::kill(pid, SIGTERM);
        }
    } endAll{program};

    // What a desktop does at logon with the entry.
    auto trayHost = startTrayHost();
    ASSERT_EQ(runProgram({"env", "DISPLAY=" + display->name(), "HOME=" + root.path() + "/home",
                          "TMPDIR=" + root.path() + "/tmp/", "XDG_RUNTIME_DIR=" + root.path() + "/run",
                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "QT_QPA_PLATFORM=xcb", "gio", "launch",
                          entry},
                         &output),
              0)
        << output;
    ASSERT_TRUE(waitUntil([&] { return processesOf(program).size() == 1; })) << output;
    EXPECT_TRUE(waitUntil([&] { return embeddedIcons(*display).size() == 1; }));
    const std::string logFolder = root.path() + "/tmp/vesk_Lumivane";
    EXPECT_TRUE(waitUntil([&] {
        std::string log;
        for (const auto& file : std::filesystem::directory_iterator(logFolder)) log += readText(file.path());
        return log.find("DEBUG - https 服務已經啟動, port") != std::string::npos;
    }));
    // It runs in its program folder (the entry's Path).
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(processesOf(program).front()) + "/cwd", error),
              folder);
}
