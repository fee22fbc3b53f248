/*
 * Runs programs for the tests and gives each test an agent process of its own, from staging to
 * shutdown. A script stages one template per set of options; every StagedAgent copies it into a
 * temporary folder, where a test can change it freely. start() writes the port into the settings,
 * spawns the agent with a private environment and reads its output file until the line naming the
 * served port appears. The HTTPS helpers use that port, so they need a successful start() first.
 * `pid_` is positive while there is a process to signal and reap, and the stopping methods set it
 * back to -1.
 */
#include "support/agent_process.h"
#include "support/commands.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumivane::test {
namespace {

// The pointers lead into the strings of `items`, which must outlive the result and stay unchanged.
// The null at the end is what the spawn calls use to find the end of the list.
std::vector<char*> cStrings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// One staged template per set of stage options and per test process; each agent copies it.
std::string stagedTemplate(const std::vector<std::string>& stageOptions) {
    static std::mutex m;
    static std::map<std::vector<std::string>, std::string> templates;
    // Static, so the templates last until the test process exits and are then removed with the
    // folder.
    static TempFolder root;
    // Held while the script runs, so a second thread asking for the same options waits and gets
    // the finished template instead of staging another.
    std::lock_guard lock(m);
    if (auto it = templates.find(stageOptions); it != templates.end()) return it->second;
    // Named by the number of templates so far: stage0, then stage1. A failed run adds no entry, so
    // the next attempt uses the same name again.
    const std::string dest = root.path() + "/stage" + std::to_string(templates.size());
    std::vector<std::string> argv = {std::string(LUMIVANE_SOURCE_DIR) + "/scripts/stage.sh", "--binary",
                                     LUMIVANE_AGENT_PATH, "--build-dir", LUMIVANE_BINARY_DIR};
    argv.insert(argv.end(), stageOptions.begin(), stageOptions.end());
    argv.push_back(dest);
    std::string output;
    if (runProgram(argv, &output) != 0) throw std::runtime_error("stage.sh failed: " + output);
    templates[stageOptions] = dest;
    return dest;
}

}  // namespace

int runAdmin(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> argv{std::string(LUMIVANE_BINARY_DIR) + "/lumivane-admin"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string ignored;
    return runProgram(argv, output ? output : &ignored);
}

// Returns the exit code, or -1 if the program could not be spawned or was ended by a signal.
// Output goes to a file and not a pipe, so a program that writes a lot cannot block on a reader
// that is still waiting for it to end. Without `environment` the child gets that of the test
// process.
int runProgram(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>* environment) {
    TempFolder scratch;
    const std::string outFile = scratch.path() + "/out";
    // A copy, because the spawn call takes pointers to writable characters and `argv` is const.
    std::vector<std::string> args = argv;
    auto cargs = cStrings(args);
    std::vector<std::string> envStrings = environment ? *environment : std::vector<std::string>{};
    auto cenv = cStrings(envStrings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the open: standard error becomes a duplicate of the new standard output, so
    // both share one file position and keep their order.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // The variant that searches PATH, which lets callers pass bare names such as "cp" and
    // "timeout".
    const int rc =
        posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environment ? cenv.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay unreaped and
    // `status` would still be 0, which reads as success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = readText(outFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that does not exist reads as empty text. start() and output() depend on that before the
// agent has written anything.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Empties the file after reading it, so the next call returns just what was written since. A last
// line without a line break is returned too.
std::vector<std::string> takeLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ofstream(path, std::ios::trunc);
    return lines;
}

// The temporary stream is flushed and closed at the end of the statement, so a program started
// next sees the whole content.
void writeText(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

PortHolder::PortHolder(int port, Address address)
    : socket_(::socket(address == Address::ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int yes = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (address == Address::ipv4) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        held_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
        ::setsockopt(socket_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        held_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // Binding alone is not enough: with SO_REUSEADDR, Linux lets another such socket bind the same
    // port as long as neither listens. If bind failed, listen is not tried and `held_` stays
    // false.
    held_ = held_ && ::listen(socket_.get(), 1) == 0;
}

namespace {

// The ports test servers choose from: the larger stretch outside the ephemeral range.
std::pair<int, int> reservablePorts() {
    // These values stay in force if the file cannot be opened. With them there are 12768 ports
    // from 20000 up to the range and 4536 above it, so the result is 20000 to 32767. Ports inside
    // the range are avoided because the system hands them to outgoing connections at any moment.
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low - 20000 >= 65535 - high) return {20000, std::max(low, 21000) - 1};
    return {high + 1, 65535};
}

// Tries a bind and lets the port go again on return, so this reserves nothing; the lock files in
// freeLocalPorts do that. SO_REUSEADDR is left out on purpose of strictness: a port with old
// connections still winding down is refused.
bool canListenOn(int port) {
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return socket.valid() && ::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

// Returns the first of `count` consecutive ports. The reservation is a lock on a file named after
// each port, which test processes of the same user and temporary folder share.
int freeLocalPorts(int count) {
    static std::mutex mutex;
    static std::vector<UniqueFd> locks;  // held until the process ends
    const std::lock_guard guard(mutex);

    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumivane-test-ports-" +
                               std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    const auto [first, last] = reservablePorts();
    std::mt19937 random(std::random_device{}());
    // The upper bound leaves room for the whole run: with ports up to 32767 and a count of 3, the
    // highest start is 32765.
    std::uniform_int_distribution<int> pick(first, last - count + 1);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int port = pick(random);
        // If a port of the run is refused, this vector goes out of scope and closes its files,
        // which releases the locks already taken.
        std::vector<UniqueFd> taken;
        for (int i = 0; i < count; ++i) {
            UniqueFd lock(::open((folder + "/" + std::to_string(port + i)).c_str(),
                                 O_CREAT | O_RDWR | O_CLOEXEC, 0600));
            // The lock call does not wait. It also fails for a port this same process reserved
            // earlier, since flock treats a second open of the file as a separate holder.
            if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || !canListenOn(port + i)) break;
            taken.push_back(std::move(lock));
        }
        if (static_cast<int>(taken.size()) != count) continue;
        for (auto& lock : taken) locks.push_back(std::move(lock));
        return port;
    }
    throw std::runtime_error("no free loopback ports for a test server");
}

// Reserves three ports in a row and returns the first, so the next two are also kept from other
// callers.
int freeLocalPort() { return freeLocalPorts(3); }

TempFolder::TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumivane-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so `pattern` holds the real
    // path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // Not through runProgram: it makes a TempFolder of its own, whose removal would recurse.
    std::error_code ignored;
    // The overload with an error code, because an exception must not leave a destructor.
    std::filesystem::remove_all(path_, ignored);
}

StagedAgent::StagedAgent(AgentOptions options) : options_(std::move(options)) {
    folder_ = root_.path() + "/program";
    const std::string stagedFolder = stagedTemplate(options_.stageOptions);
    makerFolder_ = stagedFolder + "-maker";  // where stage.sh keeps them
    std::string out;
    // `-a` keeps permissions and symbolic links as they were staged, so the programs in the copy
    // can still be run.
    if (runProgram({"cp", "-a", stagedFolder, folder_}, &out) != 0) {
        throw std::runtime_error("copy of the staged folder failed: " + out);
    }
    // These are the folders that environment() hands to the agent, and they must exist before it
    // starts. The log folder lies inside the temporary one and so has to come after it.
    for (const std::string& dir : {home(), tempFolder(), root_.path() + "/run"}) ::mkdir(dir.c_str(), 0700);
    if (options_.fileLogging) ::mkdir(logFolder().c_str(), 0700);
}

// The process has ended by the time the members are destroyed, so its folder is not removed from
// under a running agent.
StagedAgent::~StagedAgent() { stop(); }

// The key and certificate come from the maker folder beside the template, which the agent's copy
// does not contain. True means that the admin tool ended with 0.
bool StagedAgent::signComponents(const std::vector<std::string>& files) const {
    std::vector<std::string> args{"sign-component", "--key", makerFolder_ + "/codesign.key.pem", "--cert",
                                  makerFolder_ + "/codesign.crt.pem"};
    args.insert(args.end(), files.begin(), files.end());
    return runAdmin(args) == 0;
}

bool StagedAgent::signList(const std::vector<std::string>& names) const {
    std::vector<std::string> args{"sign-list", "--key", makerFolder_ + "/maker.key.pem", folder_};
    args.insert(args.end(), names.begin(), names.end());
    return runAdmin(args) == 0;
}

std::string StagedAgent::home() const { return root_.path() + "/home"; }
std::string StagedAgent::tempFolder() const { return root_.path() + "/tmp"; }
std::string StagedAgent::logFolder() const { return tempFolder() + "/vesk_Lumivane"; }

// Returns true once the agent has announced its port, and false if it could not be spawned, ended
// early or stayed silent for 60 seconds. Port 0 picks a free one.
bool StagedAgent::start(int port, const std::vector<std::string>& arguments) {
    configuredPort_ = port ? port : freeLocalPort();
    const std::string settings = folder_ + "/setting.ini";
    std::string existing = readText(settings);
    if (existing.find("[Agent]") == std::string::npos) {
        std::ofstream(settings, std::ios::app) << "[Agent]\nport=" << configuredPort_ << "\n";
    } else {
        // On a later start the section is already there, so the value is replaced rather than
        // added a second time. The pattern also matches an empty or a negative value, which a test
        // may have written.
        existing = std::regex_replace(existing, std::regex("port=[0-9-]*"), "port=" + std::to_string(configuredPort_));
        std::ofstream(settings, std::ios::trunc) << existing;
    }

    std::vector<std::string> args = {folder_ + "/lumivane45"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // Kept in a variable because `cenv` points into these strings until the spawn call is done.
    std::vector<std::string> envStrings = environment();

    auto cargs = cStrings(args);
    auto cenv = cStrings(envStrings);
    const std::string outFile = root_.path() + "/agent.out";
    // The output file collects every run of this agent: look for this run's line only.
    const size_t earlierOutput = output().size();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    const std::regex serving("serving https://localhost:([0-9]+)/");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch match;
        const std::string all = output();
        // The start is limited to the current size, as substr throws when it lies beyond the end.
        const std::string text = all.substr(std::min(earlierOutput, all.size()));
        if (std::regex_search(text, match, serving)) {
            servicePort_ = std::stoi(match[1]);
            return true;
        }
        int status = 0;
        // The agent ended before it served anything. This call has reaped it, so the id is dropped
        // and no later stop signals a process that may have been given the same number.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // `pid_` is kept after a timeout, so that stop() or the destructor still ends the silent
    // process.
    return false;
}

// Builds on the environment of the test process. The map holds one value per name, so the
// assignments below replace inherited values, and the test's own options come last and win.
std::vector<std::string> StagedAgent::environment() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        // Split at the first equals sign, so a value may contain more of them.
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = home();
    env["TMPDIR"] = tempFolder() + "/";
    env["XDG_RUNTIME_DIR"] = root_.path() + "/run";
    // The agent prepares the Firefox profiles under HOME and XDG_CONFIG_HOME: both stay in the test.
    env["XDG_CONFIG_HOME"] = home() + "/.config";
    // Nothing is in flight when a test stops its agent: no grace before the sessions end, unless
    // the test run asks for one (to see what the grace costs).
    env.try_emplace("LUMIVANE_SHUTDOWN_GRACE_MS", "0");
    // Keeps the agent off the desktop of whoever runs the tests; a test that needs a display can
    // set it through its options.
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    for (const auto& [k, v] : options_.environment) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    return envStrings;
}

// Runs a separate process to its end and leaves `pid_` alone, so it can be used beside a started
// agent. After 60 seconds the timeout program ends it, and the result is then 124.
int StagedAgent::runToEnd(const std::vector<std::string>& arguments, std::string& output) const {
    std::vector<std::string> argv = {"timeout", "60", folder_ + "/lumivane45"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> env = environment();
    return runProgram(argv, &output, &env);
}

// Gives the exit code if the agent ends in time, nothing if it had to be killed, and -1 if none
// was running or a signal ended it.
std::optional<int> StagedAgent::stopWithin(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // A killed process still has to be reaped, or it would remain as a zombie of the test
            // process.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits without a limit, unlike stopWithin. A second call finds `pid_` at -1 and returns at once,
// which lets the destructor call it after a test already has.
int StagedAgent::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void StagedAgent::signal(int sig) const {
    // The check matters: kill with an id of -1 would signal every process the user is allowed to
    // signal.
    if (pid_ > 0) ::kill(pid_, sig);
}

std::string StagedAgent::output() const { return readText(root_.path() + "/agent.out"); }

// Gives empty text if the log folder does not exist.
std::string StagedAgent::logText() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(logFolder().c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    // readdir returns names in no particular order; sorting makes the joined text the same from
    // one call to the next.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += readText(logFolder() + "/" + name);
    return text;
}

std::unique_ptr<httplib::SSLClient> StagedAgent::client() const {
    auto c = std::make_unique<httplib::SSLClient>("localhost", servicePort_);
    // Verification is on, so the certificate in the agent's own folder has to vouch for the
    // server, and the name "localhost" has to match what the server presents.
    c->set_ca_cert_path((folder_ + "/VESK.crt").c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(60, 0);
    return c;
}

std::string StagedAgent::get(const httplib::Params& params) const {
    auto c = client();
    const auto res = c->Get("/VESK", params, httplib::Headers{});
    // `res` is empty when no answer came at all, so this has to be checked before the status is
    // read. Both failures throw, and the caller gets a body only with status 200.
    if (!res) throw std::runtime_error("GET failed: " + httplib::to_string(res.error()));
    if (res->status != 200) throw std::runtime_error("GET status " + std::to_string(res->status));
    return res->body;
}

std::string StagedAgent::post(const httplib::Params& params) const {
    auto c = client();
    const auto res = c->Post("/VESK", params);
    if (!res) throw std::runtime_error("POST failed: " + httplib::to_string(res.error()));
    if (res->status != 200) throw std::runtime_error("POST status " + std::to_string(res->status));
    return res->body;
}

// The whole answer has to match: "||0||42||" gives 42, while another code in the first field, or
// extra text around it, gives -1.
int tokenOf(const std::string& answer) {
    std::smatch match;
    static const std::regex token(R"(^\|\|0\|\|([0-9]+)\|\|$)");
    return std::regex_match(answer, match, token) ? std::stoi(match[1]) : -1;
}

int StagedAgent::openSession(const std::string& kind) const { return tokenOf(get({{"InitDLL", kind}})); }

std::string StagedAgent::exec(int token, const std::string& method, const std::vector<std::string>& params) const {
    return get(execParams(token, method, params));
}

}  // namespace lumivane::test
