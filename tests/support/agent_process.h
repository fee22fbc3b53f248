// End-to-end test harness: a program folder staged by scripts/stage.sh in a throw-away folder,
// the real agent started in it (NOTRAY, on a free port, with its own HOME, TMPDIR and runtime
// folder) and an HTTPS client that trusts only the staged CA.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "platform/unique_fd.h"

namespace lumivane::test {

// The first of `count` consecutive loopback ports that nothing listens on, kept for this test
// process: they come from below the kernel's ephemeral range (where an outgoing connection of a
// test running beside this one could take a port between the choice and the server's bind), and a
// lock file per port keeps two test processes from choosing the same ones.
int freeLocalPorts(int count);

// Three such ports: an agent serves on the first free one of its port and the next two.
int freeLocalPort();

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

struct AgentOptions {
    // Extra options of scripts/stage.sh (for example "--fixtures").
    std::vector<std::string> stageOptions;
    // Extra environment of the agent process.
    std::map<std::string, std::string> environment;
    // Create the log folder so that the agent writes log files.
    bool fileLogging = true;
};

class StagedAgent {
public:
    explicit StagedAgent(AgentOptions options = {});
    ~StagedAgent();
    StagedAgent(const StagedAgent&) = delete;
    StagedAgent& operator=(const StagedAgent&) = delete;

    // The program folder (binary, install.ini, credentials, setting.ini once started).
    const std::string& folder() const { return folder_; }
    // The private keys its components and list were made with (maker.key.pem, codesign.key.pem,
    // codesign.crt.pem), outside every program folder.
    const std::string& makerFolder() const { return makerFolder_; }
    // Signs the files with the maker's code-signing key (sign-component); true on success.
    bool signComponents(const std::vector<std::string>& files) const;
    // Writes the folder's component list again (sign-list): `names`, or by default every library
    // and the agent. True on success.
    bool signList(const std::vector<std::string>& names = {}) const;
    // The agent's HOME, TMPDIR and log folder.
    std::string home() const;
    std::string tempFolder() const;
    std::string logFolder() const;

    // Starts the agent with the first service port `port` (0: a free one) and waits until it
    // serves or ends. True when it serves.
    bool start(int port = 0, const std::vector<std::string>& arguments = {"NOTRAY"});
    // Runs the agent in the foreground with the environment of `start` and the settings as they
    // are, for a start that must end; its exit status (-1 when a signal or the 60-s limit ended
    // it) and its output.
    int runToEnd(const std::vector<std::string>& arguments, std::string& output) const;
    // SIGTERM and wait; returns the exit status (or -1).
    int stop();
    // SIGTERM and wait up to `limit`: the exit status (-1 when a signal ended it), or nullopt
    // when it was still running then (it is killed, so that no test leaves it behind).
    std::optional<int> stopWithin(std::chrono::milliseconds limit);
    // Sends a signal to the running agent.
    void signal(int sig) const;
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The first port the agent was configured with and the port it serves on.
    int configuredPort() const { return configuredPort_; }
    int servicePort() const { return servicePort_; }

    // What the agent wrote on stdout and stderr so far.
    std::string output() const;
    // All of the agent's log files, in name order.
    std::string logText() const;

    // An HTTPS client for the agent that verifies its certificate against the staged CA.
    std::unique_ptr<httplib::SSLClient> client() const;
    // GET /VESK with `params` in the query; the body of the answer (status must be 200).
    std::string get(const httplib::Params& params) const;
    // POST /VESK with `params` in a form body.
    std::string post(const httplib::Params& params) const;
    // InitDLL=kind; returns the token (tokenOf the answer).
    int openSession(const std::string& kind) const;
    // DLLToken, ExecMethod and Param1.. in order.
    std::string exec(int token, const std::string& method, const std::vector<std::string>& params = {}) const;

private:
    // This process's environment with the agent's folders: HOME, TMPDIR, XDG_RUNTIME_DIR and
    // XDG_CONFIG_HOME inside the test, no display, and the options' own variables.
    std::vector<std::string> environment() const;

    TempFolder root_;
    std::string folder_;
    std::string makerFolder_;
    AgentOptions options_;
    pid_t pid_ = -1;
    int configuredPort_ = 0;
    int servicePort_ = 0;
};

// lumivane-admin with these arguments: its exit status; its output goes to `output` if given.
int runAdmin(const std::vector<std::string>& arguments, std::string* output = nullptr);

// Runs a program with arguments and returns its exit status; output goes to `output` if given.
// The program gets `environment` (NAME=VALUE entries) if given, else this process's environment.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::vector<std::string>* environment = nullptr);

// The text of a file, or empty when it cannot be read.
std::string readText(const std::string& path);
// A listening socket on 127.0.0.1:port (or [::1]:port), as another program would hold it, until the
// object goes.
class PortHolder {
public:
    enum class Address { ipv4, ipv6 };
    explicit PortHolder(int port, Address address = Address::ipv4);
    bool held() const { return held_; }

private:
    UniqueFd socket_;
    bool held_ = false;
};

// The lines of the file, which is then emptied (a log that a test reads piece by piece).
std::vector<std::string> takeLines(const std::string& path);

// Replaces the file's content with `bytes` (creating the file).
void writeText(const std::string& path, std::string_view bytes);

// The token of an InitDLL answer "||0||token||", or -1 for any other answer.
int tokenOf(const std::string& answer);

}  // namespace lumivane::test
