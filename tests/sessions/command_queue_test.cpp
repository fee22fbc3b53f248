/*
 * Counts waiting commands against three limits and lists the commands in progress, both driven by
 * object lifetimes. Constructing a Place or an Entry registers it with the CommandWaits or
 * CallsInProgress it is given, and destroying it takes it out again. A refused Place still exists
 * and carries the limit that stopped it, but takes up no room. The tests therefore steer the
 * counts by how long they keep each object.
 */
#include "sessions/command_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace lumivane;

namespace {

const SessionOwner kPageA("https://a.example");
const SessionOwner kPageB("https://b.example");

}  // namespace

// Each row takes one more place and keeps it; the limits are 2 per session, 3 per owner, 4 in all.
TEST(CommandWaits, EachLimitRefusesTheRequestThatWouldPassIt) {
    struct Row {
        int32_t token;
        SessionOwner owner;
        WaitLimit expected;
    };
    const std::vector<Row> rows = {
        {1, kPageA, WaitLimit::none},
        {1, kPageA, WaitLimit::none},
        {1, kPageA, WaitLimit::perSession},  // the session's queue is full
        {1, kPageB, WaitLimit::perSession},  // whoever asks (sessions not bound to their origin)
        {2, kPageA, WaitLimit::none},
        {3, kPageA, WaitLimit::perOwner},  // a fresh session, but the origin has 3 waiting
        {4, kPageB, WaitLimit::none},
        {5, kPageB, WaitLimit::total},  // another origin, but 4 wait in all
        {6, SessionOwner(), WaitLimit::total},
    };
    CommandWaits waits(WaitLimits{2, 3, 4});
    // Places must outlive their iteration: one destroyed there would give its room back, and the
    // later rows would not reach their limits.
    std::vector<std::unique_ptr<CommandWaits::Place>> held;
    for (size_t i = 0; i < rows.size(); ++i) {
        held.push_back(std::make_unique<CommandWaits::Place>(waits, rows[i].token, rows[i].owner));
        EXPECT_EQ(held.back()->limit(), rows[i].expected) << "row " << i;
    }
    // Nine places are held, but just the four rows expecting none count: two for token 1, one each
    // for tokens 2 and 4.
    EXPECT_EQ(waits.waiting(), 4);
}

TEST(CommandWaits, PlacesGivenBackMakeRoomAndRefusalsTakeNone) {
    CommandWaits waits(WaitLimits{1, 8, 8});
    {
        const CommandWaits::Place first(waits, 7, kPageA);
        ASSERT_EQ(first.limit(), WaitLimit::none);
        for (int i = 0; i < 3; ++i) {
            const CommandWaits::Place refused(waits, 7, kPageA);
            EXPECT_EQ(refused.limit(), WaitLimit::perSession);
        }
        EXPECT_EQ(waits.waiting(), 1);
    }
    EXPECT_EQ(waits.waiting(), 0);
    const CommandWaits::Place again(waits, 7, kPageA);
    EXPECT_EQ(again.limit(), WaitLimit::none);
}

TEST(CallsInProgress, ListsTheCommandsWhileTheyRunOldestFirst) {
    CallsInProgress running;
    EXPECT_TRUE(running.list().empty());
    // On the heap, so that the older entry can be ended by hand after the younger one has left its
    // scope.
    auto first = std::make_unique<CallsInProgress::Entry>(running, RunningCommand{"PKCS11", "HashFile", 12});
    {
        const CallsInProgress::Entry second(running, RunningCommand{"CAPI", "InitDLL", 0});
        const std::vector<RunningCommand> now = running.list();
        ASSERT_EQ(now.size(), 2u);
        EXPECT_EQ(now[0].kind, "PKCS11");
        EXPECT_EQ(now[0].method, "HashFile");
        EXPECT_EQ(now[0].token, 12);
        EXPECT_EQ(now[1].method, "InitDLL");
    }
    ASSERT_EQ(running.list().size(), 1u);
    first.reset();
    EXPECT_TRUE(running.list().empty());
}
