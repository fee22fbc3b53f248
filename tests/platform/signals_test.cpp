// The agent's signals taken synchronously: by waiting, and through a descriptor for an event loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>

#include "platform/signals.h"

namespace lumivane {
namespace {

using std::chrono::seconds;

// Sends `sig` to this thread, where it stays pending while it is blocked.
void sendToThisThread(int sig) { ASSERT_EQ(::pthread_kill(::pthread_self(), sig), 0); }

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(AgentSignals, WaitingTellsEachSignalItsMeaning) {
    blockAgentSignals();
    const struct {
        int sig;
        AgentSignal meaning;
    } cases[] = {
        {SIGINT, AgentSignal::stop},
        {SIGTERM, AgentSignal::stop},
        {SIGUSR1, AgentSignal::runTimer},
        {SIGPIPE, AgentSignal::none},  // held, so that a closed peer never ends the program
    };
    for (const auto& row : cases) {
        sendToThisThread(row.sig);
        EXPECT_EQ(waitForAgentSignal(seconds(5)), row.meaning) << row.sig;
    }
    EXPECT_EQ(waitForAgentSignal(seconds(0)), AgentSignal::timedOut) << "nothing left pending";
}

TEST(AgentSignals, TheDescriptorIsReadableWhileOneIsPending) {
    blockAgentSignals();
    const AgentSignalDescriptor signals;
    ASSERT_TRUE(signals.valid());
    EXPECT_FALSE(readable(signals.descriptor()));
    sendToThisThread(SIGUSR1);
    ASSERT_TRUE(readable(signals.descriptor()));
    EXPECT_EQ(signals.take(), AgentSignal::runTimer);
    EXPECT_FALSE(readable(signals.descriptor())) << "taking it empties the descriptor";
    sendToThisThread(SIGTERM);
    ASSERT_TRUE(readable(signals.descriptor()));
    EXPECT_EQ(signals.take(), AgentSignal::stop);
}

}  // namespace
}  // namespace lumivane
