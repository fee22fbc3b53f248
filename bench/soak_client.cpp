// The soak's pages: each thread is a web page that opens a session of every kind, runs their
// methods, answers the server-authentication challenges as the page's server would, and now and
// then reloads (opens its sessions again). Beside the pages the client asks the agent for an
// idle-expiry pass (SIGUSR1), locks and unlocks the desktop session when it has a way to, and
// reads the agent's memory after the warm-up and at the end. Built and run by bench/soak.sh.
//
// usage: soak_client --port P --ca FILE --code CODE --pid PID [--pages N] [--seconds S]
//                    [--max-requests R] [--reload-every N] [--expiry-every S]
//                    [--lock-command CMD --unlock-command CMD --lock-every S]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string ca, code, lockCommand, unlockCommand;
    pid_t pid = 0;
    int pages = 16;
    int seconds = 60;
    long maxRequests = 1000000;
    int reloadEvery = 20;   // rounds of a page between reloads; 0: never
    int expiryEvery = 2;    // seconds between idle-expiry passes
    int lockEvery = 15;     // seconds between lock and unlock cycles, when commands are given
};

struct Totals {
    std::atomic<long> requests{0}, errors{0}, sessions{0}, challenges{0}, expiryPasses{0}, lockCycles{0};
};

Options options;
Totals totals;
std::atomic<bool> finished{false};
// Pages pass it for every request; a lock cycle closes it and waits for the requests in flight.
class Gate {
public:
    void enter() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !closed_; });
        ++inFlight_;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        --inFlight_;
        changed_.notify_all();
    }
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        changed_.wait(lock, [this] { return inFlight_ == 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inFlight_ = 0;
    bool closed_ = false;
};

Gate serviceGate;
std::mutex reportMutex;

long rssKilobytes() {
    std::ifstream status("/proc/" + std::to_string(options.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Whether the agent still runs: not gone, not a zombie waiting for the script to reap it.
bool agentAlive() {
    std::ifstream stat("/proc/" + std::to_string(options.pid) + "/stat");
    std::string pid, name, state;
    return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
}

void reportError(const std::string& what) {
    ++totals.errors;
    std::lock_guard lock(reportMutex);
    if (totals.errors <= 20) std::fprintf(stderr, "soak: unexpected: %s\n", what.c_str());
}

// What the page's server answers: HMAC-SHA256 keyed with the shared code over the whole
// challenge text, in upper-case hex (the rule servers are given; computed here as they would).
std::string serverResponse(const std::string& challenge) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), options.code.data(), static_cast<int>(options.code.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &length);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[mac[i] >> 4];
        hex += digits[mac[i] & 15];
    }
    return hex;
}

bool timeIsUp(Clock::time_point deadline) {
    return finished || Clock::now() >= deadline || totals.requests >= options.maxRequests;
}

class Page {
public:
    explicit Page(int number) : number_(number), client_("localhost", options.port) {
        client_.set_ca_cert_path(options.ca.c_str());
        client_.enable_server_certificate_verification(true);
        client_.set_read_timeout(60, 0);
        client_.set_connection_timeout(10, 0);
    }

    void run(Clock::time_point deadline, std::atomic<int>& warm) {
        openSessions();
        ++warm;
        for (long round = 1; !timeIsUp(deadline); ++round) {
            if (options.reloadEvery > 0 && round % options.reloadEvery == 0) openSessions();
            for (const auto& [kind, token] : tokens_) runMethods(kind, token, round);
        }
    }

private:
    // One request; the answer, or empty with the error counted.
    std::string request(const httplib::Params& params) {
        serviceGate.enter();
        ++totals.requests;
        const auto res = client_.Get("/VESK", params, httplib::Headers{{"Origin", "https://soak.example"}});
        serviceGate.leave();
        if (!res) {
            reportError("no answer: " + httplib::to_string(res.error()));
            return {};
        }
        if (res->status != 200) reportError("status " + std::to_string(res->status));
        return res->body;
    }

    std::string exec(const std::string& token, const std::string& method, const std::vector<std::string>& params = {}) {
        httplib::Params query{{"DLLToken", token}, {"ExecMethod", method}};
        for (size_t i = 0; i < params.size(); ++i) query.emplace("Param" + std::to_string(i + 1), params[i]);
        return request(query);
    }

    void expect(const std::string& answer, const std::string& expected, const std::string& what) {
        if (answer != expected) reportError(what + ": " + answer.substr(0, 120) + " (expected " + expected + ")");
    }

    void expectPrefix(const std::string& answer, const std::string& prefix, const std::string& what) {
        if (answer.rfind(prefix, 0) != 0 || answer.size() < prefix.size() + 2) reportError(what + ": " + answer.substr(0, 120));
    }

    void openSessions() {
        for (const char* kind : {"CAPI", "PKCS11", "ATM", "CARD", "TPM"}) {
            const std::string answer = request({{"InitDLL", kind}});
            if (answer.rfind("||0||", 0) != 0) {
                reportError(std::string("InitDLL ") + kind + ": " + answer);
                continue;
            }
            ++totals.sessions;
            tokens_[kind] = answer.substr(5, answer.size() - 7);
        }
        const std::string& tpm = tokens_["TPM"];
        expect(exec(tpm, "setProvider", {"1"}), "||0||0||", "setProvider");
        // A page's key is made once; the next reload finds it there.
        const std::string key = exec(tpm, "genECCKey", {keyName()});
        if (key != "||0||0||" && key != "||0||2004||") reportError("genECCKey: " + key);
    }

    std::string keyName() const { return "soak-page-" + std::to_string(number_); }

    // The page's server answers the challenge with the code it shares with the agent; a
    // challenge is good for one answer only.
    void answerChallenge(const std::string& token, const std::string& method) {
        const std::string challenge = exec(token, method);
        expectPrefix(challenge, "||0||", method);
        if (challenge.size() < 8) return;
        const std::string response = serverResponse(challenge.substr(5, challenge.size() - 7));
        expect(exec(token, "VerifyServerResponse", {response}), "||0||0||", "VerifyServerResponse");
        expect(exec(token, "VerifyServerResponse", {response}), "||0||3004||", "second VerifyServerResponse");
        ++totals.challenges;
    }

    void runMethods(const std::string& kind, const std::string& token, long round) {
        expect(exec(token, "GetVersion"), "||0||1.0.0.1||", kind + " GetVersion");
        if (kind == "TPM") {
            expect(exec(token, "selectSigner", {keyName()}), "||0||0||", "selectSigner");
            expect(exec(token, "sign", {"round " + std::to_string(round)}), "||0||0||", "sign");
            expectPrefix(exec(token, "getSignature"), "||0||", "getSignature");
        } else if (kind == "CAPI" || kind == "PKCS11") {
            expect(exec(token, "GetErrorCode"), "||0||0||", kind + " GetErrorCode");
        } else {
            expectPrefix(exec(token, "GetCardType"), "||0||", kind + " GetCardType");
        }
        if (round % 4 == 0) answerChallenge(token, kind == "ATM" ? "GetServerCode" : "GetServerAuth");
    }

    int number_;
    httplib::SSLClient client_;
    std::map<std::string, std::string> tokens_;
};

bool runCommand(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the agent accepts connections on its port: a request with no command answers empty.
bool serving() {
    httplib::SSLClient probe("localhost", options.port);
    probe.set_ca_cert_path(options.ca.c_str());
    probe.enable_server_certificate_verification(true);
    probe.set_connection_timeout(1, 0);
    const auto res = probe.Get("/VESK");
    return res && res->status == 200;
}

bool waitUntil(bool wanted) {
    for (int i = 0; i < 500; ++i) {
        if (serving() == wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// With the pages held at the gate: lock (the service stops), unlock (it serves again); the
// sessions stay open throughout.
void lockCycle() {
    serviceGate.close();
    if (!runCommand(options.lockCommand) || !waitUntil(false)) reportError("the lock did not stop the service");
    if (!runCommand(options.unlockCommand) || !waitUntil(true)) reportError("the unlock did not start the service");
    ++totals.lockCycles;
    serviceGate.open();
}

void housekeeping(Clock::time_point deadline) {
    auto nextExpiry = Clock::now() + std::chrono::seconds(options.expiryEvery);
    auto nextLock = Clock::now() + std::chrono::seconds(options.lockEvery);
    while (!timeIsUp(deadline)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!agentAlive()) {
            reportError("the agent has ended");
            finished = true;
            break;
        }
        if (Clock::now() >= nextExpiry) {
            if (::kill(options.pid, SIGUSR1) == 0) ++totals.expiryPasses;
            nextExpiry += std::chrono::seconds(options.expiryEvery);
        }
        if (!options.lockCommand.empty() && Clock::now() >= nextLock) {
            lockCycle();
            nextLock = Clock::now() + std::chrono::seconds(options.lockEvery);
        }
    }
}

bool parse(int argc, char** argv) {
    const std::map<std::string, std::function<void(const char*)>> setters = {
        {"--port", [](const char* v) { options.port = std::atoi(v); }},
        {"--ca", [](const char* v) { options.ca = v; }},
        {"--code", [](const char* v) { options.code = v; }},
        {"--pid", [](const char* v) { options.pid = static_cast<pid_t>(std::atoi(v)); }},
        {"--pages", [](const char* v) { options.pages = std::atoi(v); }},
        {"--seconds", [](const char* v) { options.seconds = std::atoi(v); }},
        {"--max-requests", [](const char* v) { options.maxRequests = std::atol(v); }},
        {"--reload-every", [](const char* v) { options.reloadEvery = std::atoi(v); }},
        {"--expiry-every", [](const char* v) { options.expiryEvery = std::max(1, std::atoi(v)); }},
        {"--lock-command", [](const char* v) { options.lockCommand = v; }},
        {"--unlock-command", [](const char* v) { options.unlockCommand = v; }},
        {"--lock-every", [](const char* v) { options.lockEvery = std::max(1, std::atoi(v)); }},
    };
    for (int i = 1; i + 1 < argc; i += 2) {
        const auto it = setters.find(argv[i]);
        if (it == setters.end()) return false;
        it->second(argv[i + 1]);
    }
    return options.port > 0 && !options.ca.empty() && !options.code.empty() && options.pid > 0 && options.pages > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        std::fprintf(stderr, "usage: soak_client --port P --ca FILE --code CODE --pid PID [options]\n");
        return 2;
    }
    // A connection the agent closed (a lock stops the service) must fail the request, not end us.
    ::signal(SIGPIPE, SIG_IGN);
    const auto deadline = Clock::now() + std::chrono::seconds(options.seconds);
    std::atomic<int> warm{0};
    std::vector<std::thread> pages;
    for (int i = 0; i < options.pages; ++i) {
        pages.emplace_back([i, deadline, &warm] { Page(i).run(deadline, warm); });
    }
    while (warm < options.pages && !timeIsUp(deadline)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Warm: every page has its sessions, the service has been started again once (a new server
    // with its own threads) and has served a while since.
    if (!options.lockCommand.empty()) lockCycle();
    const auto settled = Clock::now() + std::chrono::seconds(std::max(1, std::min(5, options.seconds / 5)));
    housekeeping(std::min(settled, deadline));
    const long rssWarm = rssKilobytes();
    housekeeping(deadline);
    finished = true;
    for (auto& page : pages) page.join();
    const long rssEnd = rssKilobytes();

    std::printf("requests %ld\nerrors %ld\nsessions %ld\nchallenges %ld\nexpiry_passes %ld\nlock_cycles %ld\n"
                "rss_warm_kb %ld\nrss_end_kb %ld\n",
                totals.requests.load(), totals.errors.load(), totals.sessions.load(), totals.challenges.load(),
                totals.expiryPasses.load(), totals.lockCycles.load(), rssWarm, rssEnd);
    return totals.errors == 0 ? 0 : 1;
}
