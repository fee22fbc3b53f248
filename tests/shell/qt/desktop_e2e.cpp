// The real agent on a desktop: a virtual X display (Xvfb) with a tray host (trayer), driven with
// xdotool. The icon embeds in the tray, its menu opens on a right click, the keyboard picks
// "顯示執行記錄" and the log window shows; a tray host that starts after the agent, or again
// after it ended, still gets the icon; restart and exit ask and act, also while a component call
// hangs; a second start in the same session ends at once; the autostart entry starts the agent.
// A site's first InitDLL asks in the agent's own dialog, answered with the keyboard (Allow, Deny,
// remember or not, no answer in time), and the Sites window of the tray menu forgets a site.
//
// With LUMIVANE_SCREENSHOT_DIR set, the menu and the log window are saved there as PNG files
// (ImageMagick's import), as the README shows them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

#include "platform/profile.h"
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

    // The shown window of the agent whose title is `title`; empty when there is none.
    std::string shownWindow(const std::string& title) const {
        for (const std::string& id : visibleAgentWindows(*display)) {
            if (display->run({"xdotool", "getwindowname", id}) == title + "\n") return id;
        }
        return {};
    }

    // The same, once it shows; empty when none does.
    std::string windowNamed(const std::string& title) const {
        std::string found;
        waitUntil([&] { return !(found = shownWindow(title)).empty(); });
        return found;
    }

    // Keys typed into the window `id`, which gets the keyboard first.
    void typeInto(const std::string& id, const std::vector<std::string>& keys) const {
        display->run({"xdotool", "windowactivate", "--sync", id});
        display->run({"xdotool", "windowfocus", "--sync", id});
        std::vector<std::string> press = {"xdotool", "key", "--delay", "150"};
        press.insert(press.end(), keys.begin(), keys.end());
        display->run(press);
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
    chooseFromMenu({"Down", "Down", "Down", "Down", "Return"});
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
    chooseFromMenu({"Down", "Down", "Down", "Down", "Down", "Return"});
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
    chooseFromMenu({"Down", "Down", "Down", "Down", "Return"});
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
    chooseFromMenu({"Down", "Down", "Down", "Down", "Down", "Return"});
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

namespace {

// The site question's title on the zh-TW desktop of these tests.
const std::string kSiteTitle = "允許此網站?";

// InitDLL=TPM from a page of `origin`, in the background: it waits for the user's answer.
std::future<std::string> initFrom(const StagedAgent& agent, const std::string& origin) {
    return std::async(std::launch::async, [&agent, origin] {
        auto client = agent.client();
        client->set_read_timeout(120, 0);
        const auto answer = client->Get("/VESK?InitDLL=TPM", httplib::Headers{{"Origin", origin}});
        return answer ? answer->body : std::string("no answer");
    });
}

std::string sitesFile(const StagedAgent& agent) { return readText(agent.home() + "/.config/lumivane/sites.ini"); }

}  // namespace

// Allow with the box checked, Allow with it cleared, Deny: the page's InitDLL gets its answer, and
// sites.ini keeps what the box said. Then the Sites window of the tray menu forgets a site, which
// is asked again.
TEST_F(Desktop, TheSiteQuestionIsAnsweredInTheAgentsDialogAndTheSitesWindowForgets) {
    auto trayHost = startTrayHost();
    StagedAgent agent(agentOptions());
    ASSERT_TRUE(agent.start(0, {})) << agent.output();
    const struct {
        const char* origin;
        std::vector<std::string> keys;  // Deny has the focus; Shift+Tab reaches Allow, then the box
        bool allowed;
        const char* kept;  // the line of sites.ini, or none
    } cases[] = {
        {"https://remembered.example", {"shift+Tab", "space"}, true, "https://remembered.example=allow"},
        {"https://once.example", {"shift+Tab", "shift+Tab", "space", "Tab", "space"}, true, nullptr},
        {"https://refused.example", {"Return"}, false, "https://refused.example=deny"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto answer = initFrom(agent, c.origin);
        const std::string dialog = windowNamed(kSiteTitle);
        ASSERT_FALSE(dialog.empty()) << agent.logText();
        typeInto(dialog, c.keys);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const std::string body = answer.get();
        EXPECT_EQ(tokenOf(body) > 0, c.allowed) << body;
        if (!c.allowed) {
            EXPECT_EQ(body, "||-1||使用者不允許此網站使用本機的安控元件||");
        }
        if (c.kept) {
            EXPECT_NE(sitesFile(agent).find(c.kept), std::string::npos) << sitesFile(agent);
        }
        EXPECT_EQ(sitesFile(agent).find("once.example"), std::string::npos) << sitesFile(agent);
        EXPECT_TRUE(waitUntil([&] { return shownWindow(kSiteTitle).empty(); }));
        // Answered: the same site is not asked again.
        EXPECT_EQ(tokenOf(initFrom(agent, c.origin).get()) > 0, c.allowed);
    }

    // "網站權限 ...": Down and Up select the first site of the list, whichever row the list
    // took as its current one; Tab reaches Forget.
    chooseFromMenu({"Down", "Down", "Return"});
    const std::string sites = windowNamed("網站權限");
    ASSERT_FALSE(sites.empty());
    typeInto(sites, {"Down", "Up", "Tab", "space"});
    EXPECT_TRUE(waitUntil([&] { return sitesFile(agent).find("remembered.example") == std::string::npos; }))
        << sitesFile(agent);
    EXPECT_NE(sitesFile(agent).find("https://refused.example=deny"), std::string::npos);

    // Forgotten: the next InitDLL asks again.
    auto again = initFrom(agent, "https://remembered.example");
    const std::string dialog = windowNamed(kSiteTitle);
    ASSERT_FALSE(dialog.empty());
    typeInto(dialog, {"Return"});
    EXPECT_EQ(tokenOf(again.get()), -1);
    EXPECT_EQ(agent.stop(), 0);
}

// Nobody answers: the question ends at the installation's time, its dialog closes, and the page
// hears why. A question still open when the agent is told to stop is refused at once.
TEST_F(Desktop, AnUnansweredSiteQuestionTimesOutAndTheStopRefusesAnOpenOne) {
    StagedAgent agent(agentOptions());
    ASSERT_TRUE(lumivane::writeProfileString(agent.folder() + "/install.ini", "Consent", "timeoutSeconds", "2"));
    ASSERT_TRUE(agent.start(0, {})) << agent.output();
    auto answer = initFrom(agent, "https://slow.example");
    ASSERT_FALSE(windowNamed(kSiteTitle).empty()) << agent.logText();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "||-1||等候使用者允許此網站已逾時||");
    EXPECT_TRUE(waitUntil([&] { return shownWindow(kSiteTitle).empty(); }));
    EXPECT_NE(agent.logText().find("ERROR - 拒絕開啟服務子程序: 等候使用者允許此網站逾時 = https://slow.example"),
              std::string::npos)
        << agent.logText();
    EXPECT_EQ(sitesFile(agent).find("slow.example"), std::string::npos);

    ASSERT_TRUE(lumivane::writeProfileString(agent.folder() + "/install.ini", "Consent", "timeoutSeconds", "600"));
    EXPECT_EQ(agent.stop(), 0);
    ASSERT_TRUE(agent.start(0, {})) << agent.output();
    auto open = initFrom(agent, "https://late.example");
    ASSERT_FALSE(windowNamed(kSiteTitle).empty());
    const std::optional<int> status = agent.stopWithin(std::chrono::seconds(30));
    EXPECT_EQ(status, std::optional<int>(0));
    ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(tokenOf(open.get()), -1);
    // Refused by the stop, not left waiting for its time.
    EXPECT_NE(agent.logText().find("ERROR - 拒絕開啟服務子程序: 使用者不允許此網站 = https://late.example"),
              std::string::npos)
        << agent.logText();
}
