/*
 * Runs a headless Firefox against a local page and returns what that page's script reports about
 * fetching a target URL. isolateNetwork comes first and records its outcome in one process-wide
 * note; createProfile then lets Firefox make a profile, and writeOfflinePreferences adds settings
 * to it. probeWithFirefox ties the rest together: ProbePage serves the script from a thread of its
 * own, FirefoxRun opens the page, and the script's answer returns over HTTP to the waiting caller.
 * Both ways of starting Firefox go through spawnFirefox and end with waitFor, which polls the
 * child.
 */
#include "browser/firefox_browser.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "support/agent_process.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace lumivane::browser {
namespace {

namespace fs = std::filesystem;

// Holds the single note that isolateNetwork changes and isolationNote shows. The starting text is
// the answer for a process that never entered a namespace.
std::string& isolation() {
    static std::string note = "not isolated: Firefox is kept off the network by its preferences only";
    return note;
}

// The stream buffers the text, so the kernel's refusal of a value shows up at the flush; without
// it the result would be true for a mapping that was never accepted.
bool writeProcFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // The flags just read are kept and two are added, because SIOCSIFFLAGS sets the whole flag
    // word.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

// Firefox's environment: the test user's home and folders, no display (it runs headless).
std::vector<std::string> firefoxEnvironment(const UserHome& user) {
    // A map holds one value per name, so the assignments below replace inherited values instead of
    // adding a second entry for the same variable.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Splits at the first "=", so a value may hold more of them: "A=b=c" gives the name "A"
        // and the value "b=c".
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    // With this unset, the XDG default applies, which lies under the HOME set below.
    env.erase("XDG_DATA_HOME");
    env["HOME"] = user.home;
    env["XDG_CONFIG_HOME"] = user.configHome();
    env["XDG_CACHE_HOME"] = user.home + "/.cache";
    env["MOZ_CRASHREPORTER_DISABLE"] = "1";
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into `texts`, which
// must therefore outlive the array and stay unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts Firefox in a new process group; its output goes to `outputFile`.
pid_t spawnFirefox(const UserHome& user, std::vector<std::string> args, const std::string& outputFile) {
    // Goes in before the pointers are taken, since an insertion can move the strings. When no
    // Firefox is installed this is an empty path, the spawn fails and the caller gets -1.
    args.insert(args.begin(), firefoxProgram());
    std::vector<std::string> env = firefoxEnvironment(user);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added: descriptor 1 must already be the output file
    // when it is copied to 2, or error messages would go to the caller's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 means a new group whose id is the child's own pid, which lets FirefoxRun signal the
    // whole group as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // A failed spawn leaves the pid unspecified, so it is set back to the -1 that callers test
    // for.
    if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Waits until the process has ended. With `reap` false it stays a zombie, which keeps its id
// (and so its process group's id) from being used again.
bool waitFor(pid_t pid, std::chrono::seconds limit, bool reap = true) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        const int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
        // ECHILD means there is no such child left to wait for, which counts as ended; another
        // error counts as not ended.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) return errno == ECHILD;
        // With WNOHANG the call also succeeds while the child still runs; si_pid then stays 0.
        if (info.si_pid == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

constexpr const char* kOfflinePreferences[][2] = {
    {"network.proxy.type", "1"},
    {"network.proxy.http", "\"127.0.0.1\""},
    {"network.proxy.http_port", "9"},
    {"network.proxy.ssl", "\"127.0.0.1\""},
    {"network.proxy.ssl_port", "9"},
    {"network.proxy.socks", "\"127.0.0.1\""},
    {"network.proxy.socks_port", "9"},
    {"network.proxy.no_proxies_on", "\"localhost, 127.0.0.1\""},
    {"network.proxy.allow_hijacking_localhost", "false"},
    {"network.proxy.failover_direct", "false"},
    {"network.trr.mode", "5"},
    {"network.dns.disablePrefetch", "true"},
    {"network.prefetch-next", "false"},
    {"network.http.speculative-parallel-limit", "0"},
    {"network.captive-portal-service.enabled", "false"},
    {"network.connectivity-service.enabled", "false"},
    {"app.update.disabledForTesting", "true"},
    {"app.update.auto", "false"},
    {"app.normandy.enabled", "false"},
    {"app.shield.optoutstudies.enabled", "false"},
    {"toolkit.telemetry.enabled", "false"},
    {"toolkit.telemetry.unified", "false"},
    {"datareporting.healthreport.uploadEnabled", "false"},
    {"datareporting.policy.dataSubmissionEnabled", "false"},
    {"browser.safebrowsing.malware.enabled", "false"},
    {"browser.safebrowsing.phishing.enabled", "false"},
    {"browser.safebrowsing.downloads.enabled", "false"},
    {"browser.safebrowsing.update.enabled", "false"},
    {"services.settings.server", "\"data:,#remote-settings-off/v1\""},
    {"extensions.update.enabled", "false"},
    {"extensions.getAddons.cache.enabled", "false"},
    {"extensions.blocklist.enabled", "false"},
    {"media.gmp-manager.updateEnabled", "false"},
    {"security.OCSP.enabled", "0"},
    {"security.remote_settings.crlite_filters.enabled", "false"},
    {"security.remote_settings.intermediates.enabled", "false"},
    {"browser.shell.checkDefaultBrowser", "false"},
    {"browser.startup.homepage_override.mstone", "\"ignore\""},
    {"browser.aboutwelcome.enabled", "false"},
    {"browser.newtabpage.enabled", "false"},
    {"browser.sessionstore.resume_from_crash", "false"},
    {"datareporting.policy.firstRunURL", "\"\""},
};

}  // namespace

// The first candidate that can be executed wins.
std::string firefoxProgram() {
    for (const char* candidate : {"/usr/bin/firefox-esr", "/usr/lib/firefox-esr/firefox-esr"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

const std::string& isolationNote() { return isolation(); }

void isolateNetwork() {
    // Read before unshare: inside a new user namespace without a mapping, getuid and getgid return
    // the overflow ids.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        // The process is still in its old network, so the starting text stays true and gains the
        // reason.
        isolation() += " (no network namespace: " + std::string(std::strerror(errno)) + ")";
        return;
    }
    // The same ids inside as outside: files keep their owner as the agent checks it.
    const bool mapped = writeProcFile("/proc/self/setgroups", "deny") &&
                        writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                        writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    if (!mapped || !bringLoopbackUp()) {
        // The namespace has been entered by now and cannot be left here, so the starting text no
        // longer fits and is replaced.
        isolation() = "network namespace without loopback: " + std::string(std::strerror(errno));
        return;
    }
    isolation() = "isolated: a network namespace with loopback only";
}

// Success is judged by what lies on disk, not by Firefox's exit status.
std::string createProfile(const UserHome& user, const std::string& name, const std::string& folder) {
    const std::string output = user.home + "/create-profile.out";
    // Firefox takes the name and the folder as one argument with a space between them.
    const pid_t pid = spawnFirefox(user, {"--headless", "-CreateProfile", folder.empty() ? name : name + " " + folder}, output);
    if (pid <= 0) return {};
    if (!waitFor(pid, std::chrono::seconds(120))) {
        ::kill(pid, SIGKILL);
        // Collects the killed process, so that it does not remain a zombie.
        waitFor(pid, std::chrono::seconds(30));
        return {};
    }
    if (!folder.empty()) return fs::exists(folder + "/times.json") ? folder : std::string();
    const fs::path root = fs::path(user.configHome()) / "mozilla/firefox";
    std::error_code ec;
    // A missing root sets `ec` and gives an empty range, so the result is an empty string. In this
    // place Firefox puts a prefix and a dot before the name, so "current" is found as
    // "<prefix>.current".
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const std::string leaf = entry.path().filename().string();
        if (leaf.size() > name.size() && leaf.ends_with("." + name)) return entry.path().string();
    }
    return {};
}

// Appends, so lines already in user.js stay. Firefox reads that file as it starts, so call this
// before the run that needs it.
void writeOfflinePreferences(const std::string& profile) {
    std::ofstream out(profile + "/user.js", std::ios::app);
    for (const auto& [name, value] : kOfflinePreferences) out << "user_pref(\"" << name << "\", " << value << ");\n";
}

// The routes are set before the thread starts, and the port is bound here, so url() is complete
// once the constructor returns. `target` is pasted into a single-quoted JavaScript string and must
// not hold a single quote.
ProbePage::ProbePage(std::string target) : target_(std::move(target)) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        const std::string page =
            "<!doctype html><meta charset=utf-8><title>probe</title><script>\n"
            "const report = r => fetch('/report?r=' + encodeURIComponent(r));\n"
            "fetch('" + target_ + "', {mode: 'no-cors', cache: 'no-store'})\n"
            "  .then(() => report('ok'), e => report('fail:' + e));\n"
            "</script>";
        res.set_content(page, "text/html; charset=utf-8");
    });
    server_.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
        {
            const std::lock_guard lock(mutex_);
            // The first report is kept; a reload of the page cannot change it.
            if (!report_) report_ = req.get_param_value("r");
        }
        reported_.notify_all();
        res.set_content("thanks", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

// The handlers use this object's members, so the server is stopped and its thread joined before
// those are destroyed. Destroying a joinable std::thread would also end the program.
ProbePage::~ProbePage() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string ProbePage::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::optional<std::string> ProbePage::waitForReport(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a report that came before this call is not
    // missed. After a timeout the optional is still empty.
    reported_.wait_for(lock, limit, [this] { return report_.has_value(); });
    return report_;
}

FirefoxRun::FirefoxRun(const UserHome& user, const std::string& profile, const std::string& url)
    : outputFile_(profile + ".firefox.out") {
    pid_ = spawnFirefox(user, {"--headless", "--no-remote", "-profile", profile, url}, outputFile_);
}

FirefoxRun::~FirefoxRun() {
    // With pid_ at -1, -pid_ would be 1, and the signals below would be sent to process 1.
    if (pid_ <= 0) return;
    // The group is the one Firefox was started in; its id is the id of the process we started,
    // which stays taken until we reap it below.
    ::kill(-pid_, SIGTERM);
    // Passing false leaves the ended process unreaped, so the group id is still its own for the
    // signals that follow.
    if (!waitFor(pid_, std::chrono::seconds(30), false)) ::kill(-pid_, SIGKILL);
    waitFor(pid_, std::chrono::seconds(30), false);
    // Content processes that outlived their parent.
    ::kill(-pid_, SIGKILL);
    waitFor(pid_, std::chrono::seconds(30));
}

std::string FirefoxRun::output() const { return test::readText(outputFile_); }

std::string probeWithFirefox(const UserHome& user, const std::string& profile, const std::string& target) {
    // Declared before Firefox because its URL is needed, and so destroyed after it: the browser
    // ends while the server still answers.
    ProbePage page(target);
    const FirefoxRun firefox(user, profile, page.url());
    if (!firefox.started()) return "firefox did not start";
    const auto report = page.waitForReport(std::chrono::seconds(120));
    return report ? *report : "no report from the page; firefox said:\n" + firefox.output();
}

}  // namespace lumivane::browser
