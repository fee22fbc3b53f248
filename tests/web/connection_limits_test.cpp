/*
 * Tests the worker queue that grows under load and the guard that watches connection deadlines.
 * The queue tests park jobs at a gate, so the number of busy workers is fixed while another job
 * arrives, then open the gate and shut the queue down. The guard test runs a real TLS server on
 * the loopback interface and compares the watchdog's wake-up count before and after a series of
 * requests.
 */
#include "web/connection_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "app/logger.h"
#include "platform/unique_fd.h"
#include "support/eventually.h"
#include "trust/trust_fixtures.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate lets a job pass that arrives after open() and sends it back to sleep on a
        // spurious wake-up.
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

using test::eventually;

TEST(WorkerQueue, HeldJobsDoNotKeepANewOneWaiting) {
    WorkerQueue queue(2, 32);
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 31; ++i) {
        queue.enqueue([&] {
            ++started;
            gate.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return started == 31; }));
    std::promise<void> ran;
    queue.enqueue([&] { ran.set_value(); });
    // The new job runs while all 31 are still held.
    ran.get_future().wait();
    EXPECT_EQ(queue.workers(), 32U);
    // The gate has to open before shutdown, which runs jobs to their end. Shutdown in turn comes
    // before the return, because the jobs refer to locals that are destroyed before the queue.
    gate.open();
    queue.shutdown();
}

TEST(WorkerQueue, AtItsCapAJobWaitsForAFreeWorker) {
    WorkerQueue queue(1, 3);
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        queue.enqueue([&] {
            ++started;
            gate.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return started == 3; }));
    std::atomic<bool> ran{false};
    queue.enqueue([&] { ran = true; });
    // A job that wrongly got a fourth worker would have this time to run; the cap of 3 must still
    // hold afterwards.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue.workers(), 3U);
    gate.open();
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    queue.shutdown();
}

TEST(WorkerQueue, ExtraWorkersEndWhenIdleAndShutdownRunsWhatIsQueued) {
    // The 20 ms are the idle time after which the 8 workers above the minimum of 2 may end.
    WorkerQueue queue(2, 16, 20ms);
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 10; ++i) {
        queue.enqueue([&] {
            ++started;
            gate.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return started == 10; }));
    gate.open();
    EXPECT_TRUE(eventually([&] { return queue.workers() == 2; }));
    // Ended workers are joined and new ones started as work comes again.
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) queue.enqueue([&] { ++done; });
    // The test does not wait for the 50 jobs itself: shutdown has to finish them before it
    // returns.
    queue.shutdown();
    EXPECT_EQ(done, 50);
    EXPECT_EQ(queue.workers(), 0U);
}

// Every handshake and every request head sets a deadline, each later than the ones before: the
// watchdog, which sleeps until the earliest, is woken for none of them.
TEST(ConnectionGuard, TheWatchdogIsWokenOnlyForAnEarlierDeadline) {
    AppLogger log;
    ConnectionGuard guard(log, ConnectionLimits{});  // outlives the server
    const auto identity = testing::makeIdentity({"localhost", 1, false, false});
    httplib::SSLServer server(identity.cert.get(), identity.key.get());
    ASSERT_TRUE(server.is_valid());
    // Both hooks are in place before the server listens, so the first connection is already
    // watched.
    guard.attach(*server.ssl_context());
    guard.attach(server);
    server.Get("/VESK", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("||0||1||", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&server] { server.listen_after_bind(); });
    ASSERT_TRUE(eventually([&server] { return server.is_running(); }));

    // A client that connects and sends nothing holds the earliest deadline, its handshake's.
    UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(eventually([&guard] { return guard.watched() == 1; }));
    const size_t wokenBefore = guard.watchdogWakeUps();
    // Without this check the comparison at the end would also hold for a counter stuck at 0.
    EXPECT_GE(wokenBefore, 1U) << "the first deadline wakes it";

    for (int c = 0; c < 5; ++c) {
        httplib::SSLClient client("127.0.0.1", port);
        client.enable_server_certificate_verification(false);
        for (int r = 0; r < 4; ++r) {
            const auto result = client.Get("/VESK");
            ASSERT_TRUE(result);
            EXPECT_EQ(result->body, "||0||1||");
        }
    }
    EXPECT_EQ(guard.watchdogWakeUps(), wokenBefore) << "5 handshakes and 20 request heads";
    silent.reset();  // its worker ends at once
    // stop() makes listen_after_bind return; without it join would not come back.
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace lumivane
