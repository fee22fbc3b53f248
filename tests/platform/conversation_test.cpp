// A program on the other end of one socket: lines both ways, its end, and one that will not end.
#include <gtest/gtest.h>

#include "platform/process.h"

namespace lumivane {
namespace {

SpawnRequest shell(const std::string& script) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
    return request;
}

TEST(Conversation, LinesGoBothWays) {
    auto child = Conversation::start(shell("echo hello; while read -r line; do echo \"got $line\"; done"));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->readLine(), "hello");
    ASSERT_TRUE(child->send("one\ntwo\n"));
    EXPECT_EQ(child->readLine(), "got one");
    EXPECT_EQ(child->readLine(), "got two");
}

TEST(Conversation, AProgramThatEndedGivesNoLineAndTakesNoInput) {
    auto child = Conversation::start(shell("echo last"));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->readLine(), "last");
    EXPECT_EQ(child->readLine(), std::nullopt);
    // Writing to it fails instead of raising SIGPIPE in this process.
    bool sent = true;
    for (int i = 0; i < 50 && sent; ++i) sent = child->send(std::string(4096, 'x'));
    EXPECT_FALSE(sent);
}

TEST(Conversation, AProgramThatIgnoresTheEndOfItsInputIsEnded) {
    auto child = Conversation::start(shell("trap '' TERM; exec sleep 60"));
    ASSERT_TRUE(child);
    // Leaving the scope must not wait for the minute: the destructor kills it.
}

TEST(Conversation, AMissingProgramDoesNotStart) {
    SpawnRequest request;
    request.program = "/nonexistent/program";
    EXPECT_FALSE(Conversation::start(request));
}

}  // namespace
}  // namespace lumivane
