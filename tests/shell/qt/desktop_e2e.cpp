// The real agent on a desktop: a virtual X display (Xvfb) with a tray host (trayer), driven with
// xdotool. The icon embeds in the tray, its menu opens on a right click, the keyboard picks
// "顯示執行記錄" and the log window shows; a tray host that starts after the agent, or again
// after it ended, still gets the icon; restart and exit ask and act, also while a component call
// hangs; a second start in the same session ends at once; the autostart entry starts the agent.
//
// With LUMIVANE_SCREENSHOT_DIR set, the menu and the log window are saved there as PNG files
// (ImageMagick's import), as the README shows them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "shell/qt/desktop_support.h"

using namespace lumivane::test;
using namespace lumivane::test::desktop;

namespace {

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

    // trayer, once its panel shows. A panel that has not shown after 20 s is started again, twice
    // at most: on a heavily loaded machine the tray host has been seen never to show. The tests
    // are about the agent, not about the tray host.
    std::unique_ptr<Background> startTrayHost() const {
        for (int attempt = 1;; ++attempt) {
            auto host = std::make_unique<Background>(
                std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                         "--height", "32", "--SetDockType", "true", "--transparent", "false",
                                         "--tint", "0xdddddd"},
                std::vector<std::string>{"DISPLAY=" + display->name()});
            const bool shown = waitUntil([&] {
                return !display->run({"xdotool", "search", "--onlyvisible", "--class", "trayer"}).empty();
            });
            if (shown || attempt == 3) {
                EXPECT_TRUE(shown) << "trayer never showed its panel";
                return host;
            }
        }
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

    ASSERT_TRUE(waitUntil([&] { return embeddedIcons(*display).size() == 1; }))
        << display->run({"xwininfo", "-root", "-tree"});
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

    // Same logon session (runtime folder) and display: the second copy says so and ends at once.
    std::string output;
    const int status = runProgram({"env", "XDG_RUNTIME_DIR=" + agent.home() + "/../run", "HOME=" + agent.home(),
                                   "TMPDIR=" + agent.tempFolder(), "DISPLAY=" + display->name(),
                                   agent.folder() + "/lumivane45"},
                                  &output);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.rfind("ERROR - another copy of lumivane45 already runs in this session (its lock is ", 0), 0u)
        << output;
    EXPECT_TRUE(agent.running());

    // SIGUSR1 runs the idle-session pass at once, here too.
    ASSERT_GT(agent.openSession("TPM"), 0);
    agent.signal(SIGUSR1);
    EXPECT_TRUE(waitUntil([&] { return agent.logText().find("DEBUG - 執行中子程式數量 = (int)1") != std::string::npos; }));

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

// Restart and exit while a component call hangs (the fixture's Hash sleeps): each copy ends
// within the stop's bound, naming the call, and the restart still starts the new copy.
TEST_F(Desktop, RestartAndExitWhileAComponentCallHangsEndTheCopyWithinTheBound) {
    auto trayHost = startTrayHost();
    TempFolder scratch;
    AgentOptions options = agentOptions();
    options.stageOptions = {"--fixtures"};
    options.environment["LUMIVANE_FIXTURE_LOG"] = scratch / "calls.log";
    options.environment["LUMIVANE_FIXTURE_SLEEP_Hash"] = "600";
    StagedAgent agent(options);
    const std::string program = agent.folder() + "/lumivane45";
    ASSERT_TRUE(agent.start(0, {})) << agent.output();
    struct EndAll {
        std::string program;
        ~EndAll() {
            for (const pid_t pid : processesOf(program)) ::kill(pid, SIGKILL);
        }
    } endAll{program};

    // Opens a PKCS11 session on the copy that serves `port` and starts Hash on it; the
    // client gives up at once, the call goes on. The session's token.
    const auto hang = [&](int port, int calls) {
        httplib::SSLClient client("localhost", port);
        client.set_ca_cert_path((agent.folder() + "/VESK.crt").c_str());
        client.enable_server_certificate_verification(true);
        const auto opened = client.Get("/VESK?InitDLL=PKCS11");
        const int token = opened ? tokenOf(opened->body) : -1;
        EXPECT_GT(token, 0);
        client.set_read_timeout(1, 0);
        client.Get(("/VESK?DLLToken=" + std::to_string(token) + "&ExecMethod=Hash&Param1=x&Param2=2").c_str());
        EXPECT_TRUE(waitUntil([&] { return countOf(readText(scratch / "calls.log"), "Hash(") == calls; }));
        return token;
    };
    const int first = hang(agent.servicePort(), 1);

    // "重新啟動", then Yes.
    chooseFromMenu({"Down", "Down", "Down", "Return"});
    ASSERT_TRUE(waitUntil([&] { return visibleAgentWindows(*display).size() >= 2; }));
    display->run({"xdotool", "key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return ended(agent.pid()); }, 30));
    EXPECT_EQ(agent.stop(), 0);  // reaps it: the normal exit code
    ASSERT_TRUE(waitUntil([&] { return countOf(agent.output(), "Lumivane agent serving") == 2; })) << agent.output();
    ASSERT_EQ(processesOf(program).size(), 1u);
    EXPECT_NE(agent.logText().find("DEBUG - 未結束的元件指令 = PKCS11 Hash, tokenId = " + std::to_string(first)),
              std::string::npos);

    // The new copy, on the port its line names: the same again, then "結束" and Yes.
    const std::string output = agent.output();
    const size_t last = output.rfind("https://localhost:");
    const int port = std::stoi(output.substr(last + std::string("https://localhost:").size()));
    const int second = hang(port, 2);
    chooseFromMenu({"Down", "Down", "Down", "Down", "Return"});
    ASSERT_TRUE(waitUntil([&] { return visibleAgentWindows(*display).size() >= 2; }));
    display->run({"xdotool", "key", "Return"});
    EXPECT_TRUE(waitUntil([&] { return processesOf(program).empty(); }, 30));
    const std::string log = agent.logText();
    EXPECT_EQ(countOf(log, "ERROR - 結束時仍有元件指令執行中(1)"), 2) << log;
    EXPECT_NE(log.find("DEBUG - 未結束的元件指令 = PKCS11 Hash, tokenId = " + std::to_string(second)),
              std::string::npos);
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
