// What InitDLL answers and logs for each outcome of the component file check, and that two
// InitDLL requests never run the check at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "support/core_fixture.h"

namespace lumivane {
namespace {

using Outcome = VerificationOutcome;

bool isToken(const std::string& answer) { return std::regex_match(answer, std::regex(R"(\|\|0\|\|[0-9]+\|\|)")); }

// The ERROR and DEBUG lines of the check, in order, without time stamps.
std::vector<std::string> checkLines(test::RecordingSink& sink) {
    std::vector<std::string> out;
    std::lock_guard lock(sink.mutex);
    for (const auto& line : sink.lines) {
        const auto dash = line.find("] ");
        const std::string body = dash == std::string::npos ? line : line.substr(dash + 2);
        if (body.find("驗證") != std::string::npos || body.find("Lumivane.ini") != std::string::npos ||
            body.find("/opt/") != std::string::npos) {
            out.push_back(body);
        }
    }
    return out;
}

TEST(OpenSessionVerification, EachOutcomeHasItsAnswerAndLogLines) {
    const struct {
        const char* label;
        VerificationResult result;
        const char* answer;  // nullptr: a token
        std::vector<std::string> lines;
    } cases[] = {
        {"list matched", {Outcome::passed, {}, false}, nullptr, {"DEBUG - 驗證所有 DLL 檔 : 成功"}},
        {"list not loaded", {Outcome::listNotLoaded, {}, false}, "||-1||驗證 DLL 檔失敗(1)||",
         {"ERROR - (1)載入 Lumivane.ini 失敗"}},
        {"no library", {Outcome::noLibraryFound, {}, true}, "||-1||驗證 DLL 檔失敗(2)||",
         {"ERROR - (2)驗證所有 DLL 檔失敗"}},
        {"library failed", {Outcome::libraryFailed, "/opt/agent/VESKATM.dll", true}, "||-1||驗證 DLL 檔失敗(3)||",
         {"ERROR - (2)驗證所有 DLL 檔失敗", "ERROR - (3)驗證所有 DLL 檔失敗", "ERROR - /opt/agent/VESKATM.dll"}},
        {"signatures passed after the list failed", {Outcome::passed, {}, true}, nullptr,
         {"ERROR - (2)驗證所有 DLL 檔失敗", "DEBUG - 驗證所有 DLL 檔 : 成功"}},
    };
    for (const auto& c : cases) {
        test::CoreFixture core;
        core.sessions.setVerifier([&](const std::string&) { return c.result; });
        const std::string answer = core.sessions.OpenSession("TPM");
        if (c.answer) {
            EXPECT_EQ(answer, c.answer) << c.label;
            EXPECT_EQ(core.sessions.table().slotCount(), 0u) << c.label;
        } else {
            EXPECT_TRUE(isToken(answer)) << c.label << ": " << answer;
        }
        EXPECT_EQ(checkLines(core.sink), c.lines) << c.label;
    }
}

TEST(OpenSessionVerification, ChecksNeverOverlap) {
    test::CoreFixture core;
    std::atomic<int> inside{0}, overlaps{0}, calls{0};
    core.sessions.setVerifier([&](const std::string&) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside.fetch_sub(1);
        ++calls;
        return VerificationResult{Outcome::listNotLoaded, {}, false};
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) core.sessions.OpenSession("TPM");
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(calls.load(), 40);
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace lumivane
