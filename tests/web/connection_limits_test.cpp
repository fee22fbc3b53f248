#include "web/connection_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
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
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue.workers(), 3U);
    gate.open();
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    queue.shutdown();
}

TEST(WorkerQueue, ExtraWorkersEndWhenIdleAndShutdownRunsWhatIsQueued) {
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
    queue.shutdown();
    EXPECT_EQ(done, 50);
    EXPECT_EQ(queue.workers(), 0U);
}

}  // namespace
}  // namespace lumivane
