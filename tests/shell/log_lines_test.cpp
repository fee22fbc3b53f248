// The log window's lines (the Win32 window keeps them in LogLines) as the logger hands them over:
// a request full of forged lines is still only the lines of its dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/logger.h"
#include "shell/log_lines.h"
#include "shell/module_registry.h"
#include "web/traffic_dump.h"

using namespace lumivane;

namespace {

struct LinesSink : LogSink {
    LogLines lines;
    void appendLine(const std::string& line) override { lines.keep(line); }
};

constexpr LocalTime kNow{2024, 1, 5, 9, 30, 0, 123};

}  // namespace

TEST(LogLinesFromTheLogger, AForgedFloodKeepsOnlyTheRequestsOwnLines) {
    LinesSink sink;
    AppLogger log{[] { return kNow; }};
    log.setSink(&sink);
    for (int i = 1; i <= 80; ++i) log.logDebugInt("line", i);

    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += "\r\n[2026/01/01 00:00:00.000] DEBUG - forged\x1b[2J";
    httplib::Request request;
    request.method = "GET";
    request.path = "/VESK";
    request.params.emplace("DLLToken", "5");
    request.params.emplace("ExecMethod", "GetVersion");
    request.params.emplace("Param1", flood);
    const std::string stamp = log.timeStamp();
    log.writeBlock(DumpRequest(moduleKinds(), request, stamp, stamp));
    log.logDebugText("執行 Function", flood);

    // 80 lines, the dump's 9 (and the empty one after its last line end), one text line.
    const auto& kept = sink.lines.lines();
    ASSERT_EQ(kept.size(), 91u);
    EXPECT_EQ(kept.front(), "[2024/01/05 09:30:00.123] DEBUG - line = (int)1");
    EXPECT_EQ(kept[80], "[2024/01/05 09:30:00.123] https Request begin");
    EXPECT_TRUE(kept[87].starts_with("-- PARAM Param1 = \\x0D\\x0A[2026/01/01 00:00:00.000] DEBUG - forged\\x1B[2J"));
    EXPECT_EQ(kept[89], "");
    EXPECT_TRUE(kept[90].starts_with("[2024/01/05 09:30:00.123] DEBUG - 執行 Function = \\x0D\\x0A[2026/01/01"));
    EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [](const std::string& line) {
        return line.starts_with("[2026") || line.find('\x1b') != std::string::npos;
    }));
}
