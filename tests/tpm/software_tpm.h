// A TPM 2.0 simulator (swtpm) for the tests of the platform key provider, started on loopback
// ports of its own and stopped by its process id. `skipReason` says why a test cannot have one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/eventually.h"

extern char** environ;

namespace lumivane::tpmtest {

// The program's full path from PATH, or empty.
inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

// OpenSSL's folder of provider modules (OPENSSL_MODULES overrides the built-in one).
inline std::string providerModulesFolder() {
    if (const char* env = std::getenv("OPENSSL_MODULES")) return env;
    std::string text = OpenSSL_version(OPENSSL_MODULES_DIR);  // MODULESDIR: "/path"
    const auto open = text.find('"');
    const auto close = text.rfind('"');
    return open == std::string::npos || close <= open ? std::string() : text.substr(open + 1, close - open - 1);
}

inline bool portAccepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

class SoftwareTpm {
public:
    // Why no simulator can run here, or empty when one can.
    static std::string skipReason() {
        if (findProgram("swtpm").empty()) return "swtpm is not installed (Debian package swtpm)";
        if (!std::filesystem::exists(std::filesystem::path(providerModulesFolder()) / "tpm2.so"))
            return "OpenSSL's tpm2 provider is not installed (Debian package tpm2-openssl)";
        return {};
    }

    explicit SoftwareTpm(std::string stateFolder) : stateFolder_(std::move(stateFolder)) {}
    ~SoftwareTpm() { stop(); }
    SoftwareTpm(const SoftwareTpm&) = delete;
    SoftwareTpm& operator=(const SoftwareTpm&) = delete;

    // Starts the simulator on two ports of its own (commands, control); a few tries, as another
    // program may still take a port between the choice and swtpm's bind.
    bool start() {
        std::filesystem::create_directories(stateFolder_);
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (startOn(static_cast<uint16_t>(test::freeLocalPorts(2)))) return true;
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // The value of TPM2OPENSSL_TCTI that reaches this simulator.
    std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

private:
    bool startOn(uint16_t port) {
        port_ = port;
        const std::string program = findProgram("swtpm");
        std::vector<std::string> args = {
            program, "socket", "--tpm2", "--tpmstate", "dir=" + stateFolder_,
            "--server", "type=tcp,port=" + std::to_string(port_) + ",bindaddr=127.0.0.1",
            "--ctrl", "type=tcp,port=" + std::to_string(port_ + 1) + ",bindaddr=127.0.0.1",
            "--flags", "not-need-init,startup-clear"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        // Waits for it to serve, or to end (it ends when a port is taken after all).
        test::eventually([&] {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            return pid_ < 0 || portAccepts(port_);
        }, std::chrono::seconds(5), std::chrono::milliseconds(50));
        const bool serving = pid_ > 0 && portAccepts(port_);
        if (!serving) stop();
        return serving;
    }

    std::string stateFolder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace lumivane::tpmtest
