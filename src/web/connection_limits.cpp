#include "web/connection_limits.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "app/logger.h"

namespace lumivane {
namespace {

// Where the TLS callbacks find their guard: on the context, and on each connection it watches
// (whose free callback tells the guard that the connection is gone).
int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A connection that received this much gives the freed memory back when it ends.
constexpr size_t kHeavyConnectionBytes = size_t{1} << 20;

}  // namespace

// ---- WorkerQueue ----

WorkerQueue::WorkerQueue(size_t keptWorkers, size_t maxWorkers, std::chrono::milliseconds idleEnd)
    : kept_(keptWorkers), max_(std::max<size_t>(1, maxWorkers)), idleEnd_(idleEnd) {}

WorkerQueue::~WorkerQueue() { shutdown(); }

void WorkerQueue::enqueue(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    joinEnded(lock);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && live_ < max_) {
        const auto self = workers_.emplace(workers_.end());
        try {
            *self = std::thread([this, self] { work(self); });
            ++live_;
        } catch (const std::system_error&) {
            // No thread to be had now: the job waits for a worker that exists.
            workers_.erase(self);
        }
    }
    wake_.notify_one();
}

void WorkerQueue::shutdown() {
    Workers all;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        all.splice(all.end(), workers_);
        ended_.clear();
    }
    wake_.notify_all();
    for (auto& worker : all) {
        if (worker.joinable()) worker.join();
    }
}

size_t WorkerQueue::workers() const {
    std::lock_guard lock(mutex_);
    return live_;
}

// Joins the workers that ended on their own (they no longer touch the queue).
void WorkerQueue::joinEnded(std::unique_lock<std::mutex>& lock) {
    if (ended_.empty()) return;
    Workers done;
    for (const auto worker : std::exchange(ended_, {})) done.splice(done.end(), workers_, worker);
    lock.unlock();
    for (auto& worker : done) worker.join();
    lock.lock();
}

void WorkerQueue::work(Workers::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, idleEnd_, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) break;
        if (!woken && live_ > kept_) {
            ended_.push_back(self);
            break;
        }
    }
    --live_;
}

// ---- ConnectionGuard ----

ConnectionGuard::ConnectionGuard(AppLogger& log, ConnectionLimits limits, OwnerLookup owner, UserId self)
    : log_(log), limits_(limits), owner_(std::move(owner)), self_(self) {
    watchdog_ = std::thread([this] { watch(); });
}

ConnectionGuard::~ConnectionGuard() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
}

void ConnectionGuard::attach(SSL_CTX& context) {
    SSL_CTX_set_ex_data(&context, contextIndex(), this);
    SSL_CTX_set_info_callback(&context, &ConnectionGuard::onInfo);
    SSL_CTX_set_msg_callback(&context, &ConnectionGuard::onRecord);
    SSL_CTX_set_msg_callback_arg(&context, this);
}

void ConnectionGuard::attach(httplib::Server& server) {
    const ConnectionLimits limits = limits_;
    server.new_task_queue = [limits] { return new WorkerQueue(limits.keptWorkers, limits.maxWorkers); };
    server.set_payload_max_length(limits_.maxBodyBytes);
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        return headRead(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                           : httplib::Server::HandlerResponse::Handled;
    });
    // A client that waits for "100 Continue" is refused before it sends the body at all.
    server.set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
        return headRead(request, response) ? 100 : 413;
    });
    server.set_logger([this](const httplib::Request& request, const httplib::Response&) { responseWritten(request); });
}

size_t ConnectionGuard::watched() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

size_t ConnectionGuard::watchdogWakeUps() const {
    std::lock_guard lock(mutex_);
    return wakeUps_;
}

int ConnectionGuard::connectionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &ConnectionGuard::onFree);
    return index;
}

void ConnectionGuard::onInfo(const SSL* ssl, int where, int /*value*/) {
    if ((where & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) == 0) return;
    auto* guard = static_cast<ConnectionGuard*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    if (guard == nullptr) return;
    // The callbacks are given the connection read-only; its watch record is attached to it.
    if (where & SSL_CB_HANDSHAKE_START) guard->handshakeStarts(const_cast<SSL*>(ssl));
    if (where & SSL_CB_HANDSHAKE_DONE) guard->handshakeDone(ssl);
}

void ConnectionGuard::onRecord(int written, int /*version*/, int contentType, const void* data, size_t length,
                               SSL* ssl, void* guard) {
    // Every record read announces itself by its 5-byte header: type, version, length.
    if (written != 0 || contentType != SSL3_RT_HEADER || length < 5 || guard == nullptr) return;
    const auto* header = static_cast<const unsigned char*>(data);
    const size_t bytes = 5 + ((size_t{header[3]} << 8) | header[4]);
    static_cast<ConnectionGuard*>(guard)->recordReceived(ssl, bytes);
}

void ConnectionGuard::onFree(void* parent, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    if (pointer != nullptr) static_cast<ConnectionGuard*>(pointer)->forget(static_cast<const SSL*>(parent));
}

// Before the server reads anything of the handshake: a program of another user is turned away
// without a byte of TLS, and the handshake's deadline begins.
void ConnectionGuard::handshakeStarts(SSL* ssl) {
    {
        std::lock_guard lock(mutex_);
        if (connections_.count(ssl) != 0) return;  // a later handshake message of TLS 1.3
    }
    const int fd = SSL_get_fd(ssl);
    const std::optional<UserId> owner = fd >= 0 ? owner_(fd) : std::nullopt;
    if (owner != self_) {
        if (fd >= 0) abortSocket(fd);
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            first = refusedLogged_.insert(owner).second;
        }
        if (first) {
            log_.logError(owner ? "https: refused the connection of another user's program, uid " + userIdText(*owner)
                                : std::string("https: refused a connection whose program's user is unknown"));
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        Connection& connection = connections_[ssl];
        connection.fd = fd;
        connection.deadline = Clock::now() + limits_.headDeadline;
        deadlineSet(connection.deadline);
    }
    SSL_set_ex_data(ssl, connectionIndex(), this);
}

void ConnectionGuard::deadlineSet(Clock::time_point deadline) {
    if (deadline >= watchdogWakes_) return;
    watchdogWakes_ = deadline;  // woken once for it, not again by every later deadline
    ++wakeUps_;
    wake_.notify_one();
}

void ConnectionGuard::handshakeDone(const SSL* ssl) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(ssl);
    if (found == connections_.end() || found->second.phase != Phase::Handshake) return;
    found->second.phase = Phase::Idle;
    found->second.bytes = 0;
}

void ConnectionGuard::recordReceived(const SSL* ssl, size_t bytes) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(ssl);
    if (found == connections_.end() || found->second.cut) return;
    Connection& connection = found->second;
    if (connection.phase == Phase::Idle) {
        // The first record of the next request: the head's deadline begins.
        connection.phase = Phase::Head;
        connection.bytes = 0;
        connection.deadline = Clock::now() + limits_.headDeadline;
        deadlineSet(connection.deadline);
    }
    connection.bytes += bytes;
    connection.total += bytes;
    // The body's budget leaves room for chunk framing and a request sent right behind it.
    const size_t budget = connection.phase == Phase::Body ? limits_.maxBodyBytes + limits_.maxHeadBytes
                                                          : limits_.maxHeadBytes;
    if (connection.bytes > budget) cut(connection);
}

void ConnectionGuard::forget(const SSL* ssl) {
    bool heavy = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(ssl);
        if (found == connections_.end()) return;
        heavy = found->second.cut || found->second.total >= kHeavyConnectionBytes;
        connections_.erase(found);
    }
    // The connection's requests are gone by now; what they used goes back to the system.
    if (heavy) releaseFreeMemory();
}

bool ConnectionGuard::bodyTooLarge(const httplib::Request& request) const {
    if (request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return false;
    if (!request.has_header("Content-Length")) return false;
    return request.get_header_value<uint64_t>("Content-Length") > limits_.maxBodyBytes;
}

bool ConnectionGuard::headRead(const httplib::Request& request, httplib::Response& response) {
    const bool refused = bodyTooLarge(request);
    {
        std::lock_guard lock(mutex_);
        if (const auto found = connections_.find(request.ssl); found != connections_.end()) {
            found->second.phase = refused ? Phase::Closing : Phase::Body;
            found->second.bytes = 0;
        }
    }
    if (refused) {
        response.status = 413;
        response.set_header("Connection", "close");
    }
    return !refused;
}

void ConnectionGuard::responseWritten(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(request.ssl);
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    if (connection.phase == Phase::Closing) {
        // The refused body is never read: the connection ends with the answer, which is sent
        // in full before the end.
        connection.cut = true;
        shutdownSocket(connection.fd);
        return;
    }
    connection.phase = Phase::Idle;
    connection.bytes = 0;
}

void ConnectionGuard::cut(Connection& connection) {
    if (connection.cut) return;
    connection.cut = true;
    connection.phase = Phase::Closing;
    abortSocket(connection.fd);
}

void ConnectionGuard::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto& [ssl, connection] : connections_) {
            if (connection.cut || (connection.phase != Phase::Handshake && connection.phase != Phase::Head)) continue;
            if (connection.deadline <= now) {
                cut(connection);
            } else {
                next = std::min(next, connection.deadline);
            }
        }
        watchdogWakes_ = next;
        if (next == Clock::time_point::max()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, next);
        }
    }
}

}  // namespace lumivane
