// Bounds on what one connection and one request may cost the service: a worker per connection
// up to a cap (so held connections never starve a fresh client), a deadline for the TLS
// handshake and for each request's line and headers, byte budgets for the head and the body, and
// the owner check that turns away other users' programs before the handshake begins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/ssl.h>

#include "platform/sockets.h"

namespace lumivane {

class AppLogger;

struct ConnectionLimits {
    // Largest request body, declared or not (install.ini maxBodyBytes).
    size_t maxBodyBytes = size_t{64} << 20;
    // Received bytes allowed for the handshake, and for one request's line and headers.
    size_t maxHeadBytes = size_t{64} << 10;
    // Time allowed for the handshake, and for one request's line and headers from its first byte.
    std::chrono::milliseconds headDeadline{10000};
    // Workers kept waiting for connections, and the most there may be at once.
    size_t keptWorkers = 8;
    size_t maxWorkers = 128;
};

// The server's task queue: a connection waits for a worker only when `maxWorkers` connections
// are being served; below that an idle worker takes it or a new one is started. Workers beyond
// `keptWorkers` end after a while without work.
class WorkerQueue final : public httplib::TaskQueue {
public:
    WorkerQueue(size_t keptWorkers, size_t maxWorkers,
                std::chrono::milliseconds idleEnd = std::chrono::seconds(30));
    ~WorkerQueue() override;
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    void enqueue(std::function<void()> job) override;
    // Runs the jobs already queued, then ends every worker.
    void shutdown() override;

    size_t workers() const;

private:
    using Workers = std::list<std::thread>;
    void work(Workers::iterator self);
    void joinEnded(std::unique_lock<std::mutex>& lock);

    const size_t kept_;
    const size_t max_;
    const std::chrono::milliseconds idleEnd_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    Workers workers_;
    std::vector<Workers::iterator> ended_;
    size_t live_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

// Watches the connections of one service. attach(SSL_CTX&) hooks the TLS layer (the start of
// each handshake and every record received); attach(Server&) hooks the request steps (headers
// read, response written) and installs the worker queue. A watchdog thread shuts down a
// connection whose handshake or request head is not complete in time; a connection that sends
// more than its budget is shut down as the record arrives. The guard must outlive every server
// it is attached to.
class ConnectionGuard {
public:
    using OwnerLookup = std::function<std::optional<UserId>(int fd)>;

    ConnectionGuard(AppLogger& log, ConnectionLimits limits, OwnerLookup owner = socketPeerOwner,
                    UserId self = currentUserId());
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    void attach(SSL_CTX& context);
    void attach(httplib::Server& server);

    const ConnectionLimits& limits() const { return limits_; }
    // Connections being watched now (tests).
    size_t watched() const;
    // Times the watchdog was woken for a deadline earlier than its next wake-up (tests).
    size_t watchdogWakeUps() const;

private:
    enum class Phase { Handshake, Idle, Head, Body, Closing };
    struct Connection {
        int fd = -1;
        Phase phase = Phase::Handshake;
        std::chrono::steady_clock::time_point deadline;
        size_t bytes = 0;       // received in this phase
        size_t total = 0;       // received on the connection
        bool cut = false;
    };
    using Clock = std::chrono::steady_clock;

    static int connectionIndex();
    static void onInfo(const SSL* ssl, int where, int value);
    static void onRecord(int written, int version, int contentType, const void* data, size_t length, SSL* ssl,
                         void* guard);
    static void onFree(void* parent, void* pointer, CRYPTO_EX_DATA* data, int index, long argl, void* argp);

    void handshakeStarts(SSL* ssl);
    void handshakeDone(const SSL* ssl);
    void recordReceived(const SSL* ssl, size_t bytes);
    void forget(const SSL* ssl);
    // The request's headers are read; false: refused with 413 before its body is read.
    bool headRead(const httplib::Request& request, httplib::Response& response);
    void responseWritten(const httplib::Request& request);
    bool bodyTooLarge(const httplib::Request& request) const;
    void cut(Connection& connection);
    void watch();

    AppLogger& log_;
    const ConnectionLimits limits_;
    const OwnerLookup owner_;
    const UserId self_;

    // Wakes the watchdog when `deadline` comes before the time it sleeps until; mutex_ held.
    void deadlineSet(Clock::time_point deadline);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // When the watchdog wakes next by itself (max while it sleeps without a deadline); a deadline
    // set after that time needs no wake-up: the watchdog finds it when it wakes.
    Clock::time_point watchdogWakes_ = Clock::time_point::max();
    // Wake-ups sent to the watchdog (tests).
    size_t wakeUps_ = 0;
    std::map<const SSL*, Connection> connections_;
    std::set<std::optional<UserId>> refusedLogged_;
    bool stopping_ = false;
    std::thread watchdog_;
};

}  // namespace lumivane
