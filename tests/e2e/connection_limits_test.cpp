// What held, slow, oversized and foreign connections can do to the real agent over HTTPS: keep
// nobody else waiting, hold no more memory than a request may have, and nothing at all when they
// come from another user's program or offer an old protocol or a weak suite.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/profile.h"
#include "platform/sockets.h"
#include "platform/unique_fd.h"
#include "support/agent_process.h"
#include "support/eventually.h"

namespace lumivane::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory and shadow it: the agent's resident size says nothing then.
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

constexpr size_t kBodyLimit = size_t{8} << 20;  // the suite's install.ini maxBodyBytes
constexpr size_t kFewMegabytes = size_t{8} << 20;

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One TLS connection to the agent, driven byte by byte as an attacker would.
class TlsConnection {
public:
    using Configure = std::function<void(SSL_CTX&)>;

    // Connects and completes the handshake; false from ok() when either failed.
    explicit TlsConnection(int port, const Configure& configure = {}) {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        // Every protocol and suite the library has: only the agent decides what is refused.
        SSL_CTX_set_security_level(ctx_.get(), 0);
        SSL_CTX_set_min_proto_version(ctx_.get(), 0);
        if (configure) configure(*ctx_);
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_.get());
        SSL_set_tlsext_host_name(ssl_.get(), "localhost");
        connected_ = SSL_connect(ssl_.get()) == 1;
        ERR_clear_error();
    }

    bool ok() const { return connected_; }
    SSL* ssl() const { return ssl_.get(); }

    // False once the agent has closed the connection.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 16384)));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // One answer: status line and headers, and the body of its Content-Length. Empty when the
    // connection ends first.
    std::string answer() {
        std::string text;
        char buffer[4096];
        for (;;) {
            const auto headEnd = text.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                size_t length = 0;
                if (const auto at = text.find("Content-Length: "); at != std::string::npos && at < headEnd) {
                    length = std::stoul(text.substr(at + 16));
                }
                if (text.size() >= headEnd + 4 + length) return text.substr(0, headEnd + 4 + length);
            }
            const int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                ERR_clear_error();
                return {};
            }
            text.append(buffer, static_cast<size_t>(n));
        }
    }

    // Whether the agent still holds the connection open: nothing waiting to be read but, at most,
    // TLS messages of its own (session tickets).
    bool open() {
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) return true;
            if (p.revents & (POLLHUP | POLLERR)) return false;
            char byte;
            const int n = SSL_peek(ssl_.get(), &byte, 1);  // reads pending records without blocking long
            if (n > 0) return true;
            const int error = SSL_get_error(ssl_.get(), n);
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_READ) return false;
        }
    }

    // Waits until the agent ends the connection; false if it still holds it after a minute.
    bool closesWithin(std::chrono::seconds limit = 60s) {
        return eventually([&] { return !open(); }, limit, 20ms);
    }

private:
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    UniqueFd fd_;
    std::unique_ptr<SSL, SslFree> ssl_;
    bool connected_ = false;
};

size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}


class ConnectionLimitsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A connection the agent cuts short must not end the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        agent_ = new StagedAgent();
        ASSERT_TRUE(writeProfileString(agent_->folder() + "/install.ini", "Install", "maxBodyBytes",
                                       std::to_string(kBodyLimit)));
        ASSERT_TRUE(agent_->start()) << agent_->output();
    }
    static void TearDownTestSuite() {
        delete agent_;
        agent_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(agent_ && agent_->running()); }

    static std::string freshAnswer() { return agent_->get({{"InitDLL", "TPM"}}); }
    static int port() { return agent_->servicePort(); }

    static StagedAgent* agent_;
};

StagedAgent* ConnectionLimitsTest::agent_ = nullptr;

// The library's own pool: as many connections as it has workers held it up entirely.
size_t libraryWorkers() { return std::max<size_t>(8, std::thread::hardware_concurrency() - 1); }

TEST_F(ConnectionLimitsTest, IdleKeptAliveConnectionsKeepNobodyWaiting) {
    std::vector<std::unique_ptr<TlsConnection>> held;
    for (int i = 0; i < 64; ++i) {
        auto connection = std::make_unique<TlsConnection>(port());
        ASSERT_TRUE(connection->ok());
        ASSERT_TRUE(connection->send("GET /VESK HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        ASSERT_NE(connection->answer().find("HTTP/1.1 200"), std::string::npos);
        held.push_back(std::move(connection));
    }
    EXPECT_GT(tokenOf(freshAnswer()), 0);
    // The fresh client was answered while the held connections were still open.
    const auto stillHeld = std::count_if(held.begin(), held.end(), [](auto& c) { return c->open(); });
    EXPECT_GT(static_cast<size_t>(stillHeld), libraryWorkers());
}

TEST_F(ConnectionLimitsTest, HeaderDribblersKeepNobodyWaitingAndAreCutOffWhileStillSending) {
    std::vector<std::unique_ptr<TlsConnection>> dribblers;
    for (int i = 0; i < 16; ++i) {
        auto connection = std::make_unique<TlsConnection>(port());
        ASSERT_TRUE(connection->ok());
        ASSERT_TRUE(connection->send("G"));
        dribblers.push_back(std::move(connection));
    }
    // One more header byte on every connection, again and again, until the agent cuts them off.
    std::atomic<bool> stop{false};
    std::atomic<int> cut{0};
    std::thread dribble([&] {
        std::vector<bool> done(dribblers.size(), false);
        while (!stop && cut < static_cast<int>(dribblers.size())) {
            for (size_t i = 0; i < dribblers.size(); ++i) {
                if (!done[i] && !dribblers[i]->send("E")) {
                    done[i] = true;
                    ++cut;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    EXPECT_GT(tokenOf(freshAnswer()), 0);
    const int cutBeforeAnswer = cut;
    EXPECT_EQ(cutBeforeAnswer, 0) << "the fresh client was answered only after dribblers were cut off";
    // The whole head has a deadline: bytes that keep coming do not keep the connection.
    EXPECT_TRUE(eventually([&] { return cut == static_cast<int>(dribblers.size()); }));
    stop = true;
    dribble.join();
}

struct Oversized {
    const char* what;
    std::string head;
    // The bytes sent after the head, piece by piece, until the agent stops reading.
    std::function<std::string(size_t index)> piece;
    size_t pieces;
    const char* answer;  // the status line the agent sends, or "" for none at all
};

TEST_F(ConnectionLimitsTest, OversizedRequestsAreRefusedWithoutHoldingTheirMemory) {
    const std::string block(65536, 'a');
    const size_t twiceTheLimit = 2 * kBodyLimit / block.size();
    const Oversized cases[] = {
        {"a declared body over the limit, sent without waiting",
         "POST /VESK HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(kBodyLimit + 1) + "\r\n\r\n",
         [](size_t) { return std::string(); }, 1, "HTTP/1.1 413 "},
        {"a declared body over the limit, after Expect: 100-continue",
         "POST /VESK HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n"
         "Content-Length: 100000000000\r\n\r\n",
         [](size_t) { return std::string(); }, 1, "HTTP/1.1 413 "},
        {"a chunked body over the limit",
         "POST /VESK HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
         [&](size_t) { return "10000\r\n" + block + "\r\n"; }, twiceTheLimit, ""},
        {"a body of undeclared length over the limit",
         "POST /VESK HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n\r\n", [&](size_t) { return block; },
         twiceTheLimit, ""},
        {"a request line without an end", "GET /VESK?InitDLL=", [&](size_t) { return block; }, twiceTheLimit, ""},
        {"a header line without an end", "GET /VESK HTTP/1.1\r\nX-Long: ", [&](size_t) { return block; },
         twiceTheLimit, ""},
        {"headers without an end", "GET /VESK HTTP/1.1\r\n",
         [](size_t i) { return "X-" + std::to_string(i) + ": " + std::string(4000, 'h') + "\r\n"; }, 4096, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = residentBytes(agent_->pid());
        TlsConnection connection(port());
        ASSERT_TRUE(connection.ok());
        ASSERT_TRUE(connection.send(c.head));
        size_t sent = 0;
        while (sent < c.pieces && connection.send(c.piece(sent))) ++sent;
        if (c.pieces > 1) {
            EXPECT_LT(sent, c.pieces) << "the agent read every byte";
        }
        const std::string answer = connection.answer();
        if (*c.answer) {
            EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        } else {
            EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
        }
        EXPECT_TRUE(connection.closesWithin());
        if (kMemoryMeasurable) {
            EXPECT_TRUE(eventually([&] { return residentBytes(agent_->pid()) < before + kFewMegabytes; }))
                << "resident " << residentBytes(agent_->pid()) << " bytes, " << before << " before";
        }
        EXPECT_GT(tokenOf(freshAnswer()), 0);
    }
}

TEST_F(ConnectionLimitsTest, LargeBodiesWithinTheLimitAreServedAndTheirMemoryReturns) {
    const int token = agent_->openSession("TPM");
    ASSERT_GT(token, 0);
    // Many distinct pairs: the parameters of a body cost about the body itself.
    std::string pairs;
    for (int i = 0; pairs.size() < kBodyLimit - 256; ++i) pairs += "&a" + std::to_string(i) + "=";
    const std::string command =
        "DLLToken=" + std::to_string(token) + "&ExecMethod=GetVersion&Param1=" + std::string(kBodyLimit - 256, 'd');
    const struct {
        const char* what;
        std::string body;
        std::string answer;
    } cases[] = {
        {"distinct pairs", pairs, ""},
        {"a command with a large parameter", command, "||0||1.0.0.1||"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = residentBytes(agent_->pid());
        {
            TlsConnection connection(port());
            ASSERT_TRUE(connection.ok());
            ASSERT_TRUE(connection.send("POST /VESK HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                                        "Connection: close\r\nContent-Length: " +
                                        std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
            const std::string answer = connection.answer();
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.answer)) << answer.substr(0, 400);
        }
        if (kMemoryMeasurable) {
            EXPECT_TRUE(eventually([&] { return residentBytes(agent_->pid()) < before + kFewMegabytes; }))
                << "resident " << residentBytes(agent_->pid()) << " bytes, " << before << " before";
        }
    }
}

// The suites and protocols a client may offer: only TLS 1.2 with an ephemeral key exchange and
// an AEAD cipher, and TLS 1.3, are accepted.
TEST_F(ConnectionLimitsTest, OnlyForwardSecretAeadSuitesOfTls12And13) {
    const auto tls12 = [](const char* ciphers) {
        return [ciphers](SSL_CTX& ctx) {
            SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(&ctx, ciphers);
        };
    };
    const struct {
        const char* what;
        TlsConnection::Configure configure;
        bool accepted;
        const char* version;
    } cases[] = {
        {"TLS 1.0", [](SSL_CTX& ctx) { SSL_CTX_set_max_proto_version(&ctx, TLS1_VERSION); }, false, ""},
        {"TLS 1.1", [](SSL_CTX& ctx) { SSL_CTX_set_max_proto_version(&ctx, TLS1_1_VERSION); }, false, ""},
        {"TLS 1.2, static RSA key exchange with GCM", tls12("AES128-GCM-SHA256:AES256-GCM-SHA384"), false, ""},
        {"TLS 1.2, ECDHE with CBC", tls12("ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256"),
         false, ""},
        {"TLS 1.2, static RSA with CBC", tls12("AES128-SHA:AES256-SHA256"), false, ""},
        {"TLS 1.2, ECDHE with GCM", tls12("ECDHE-RSA-AES128-GCM-SHA256"), true, "TLSv1.2"},
        {"TLS 1.2, ECDHE with ChaCha20-Poly1305", tls12("ECDHE-RSA-CHACHA20-POLY1305"), true, "TLSv1.2"},
        {"TLS 1.3", [](SSL_CTX& ctx) { SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION); }, true, "TLSv1.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TlsConnection connection(port(), c.configure);
        EXPECT_EQ(connection.ok(), c.accepted);
        if (!c.accepted || !connection.ok()) continue;
        EXPECT_STREQ(SSL_get_version(connection.ssl()), c.version);
        ASSERT_TRUE(connection.send("GET /VESK HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        EXPECT_TRUE(connection.answer().starts_with("HTTP/1.1 200 "));
    }
}

// A user made for the test, removed with the object.
class ThrowAwayUser {
public:
    ThrowAwayUser() {
        name_ = "lvtest" + std::to_string(std::random_device()() % 1000000);
        created_ = runProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                               name_}) == 0;
        std::string id;
        if (created_ && runProgram({"/usr/bin/id", "-u", name_}, &id) == 0) uid_ = std::stoi(id);
    }
    ~ThrowAwayUser() {
        if (created_) runProgram({"/usr/sbin/userdel", name_});
    }
    int uid() const { return uid_; }

private:
    std::string name_;
    bool created_ = false;
    int uid_ = -1;
};

TEST_F(ConnectionLimitsTest, ProgramsOfAnotherUserAreTurnedAwayBeforeTls) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a throw-away user needs root";
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
        ::access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "needs useradd, setpriv and curl";
    }
    const ThrowAwayUser other;
    ASSERT_GE(other.uid(), 0);
    const std::string uid = std::to_string(other.uid());
    // A client run as that user gets no handshake and no answer, on ::1 as on 127.0.0.1.
    const std::string portText = std::to_string(port());
    std::vector<std::string> addresses = {"127.0.0.1"};
    if (ipv6LoopbackAvailable()) addresses.push_back("[::1]");
    for (const std::string& address : addresses) {
        const std::vector<std::string> asOther = {
            "/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "/usr/bin/curl", "-ksS",
            "--resolve", "localhost:" + portText + ":" + address, "https://localhost:" + portText + "/VESK?InitDLL=TPM"};
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string output;
            EXPECT_NE(runProgram(asOther, &output), 0) << address << " " << output;
            EXPECT_EQ(output.find("||"), std::string::npos) << address << " " << output;
        }
    }
    // Our own programs are served as before; the refusal is logged once for that user.
    EXPECT_GT(tokenOf(freshAnswer()), 0);
    const std::string log = agent_->logText();
    const std::string refusal = "https: refused the connection of another user's program, uid " + uid;
    const auto first = log.find(refusal);
    EXPECT_NE(first, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(log.find(refusal, first + 1), std::string::npos);
}

}  // namespace
}  // namespace lumivane::test
