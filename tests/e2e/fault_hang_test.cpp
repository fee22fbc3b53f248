// A component call that does not return (the fixture's Hash told to sleep): the sessions of
// other kinds and other origins keep being answered, requests queued on the hung session are
// refused at once beyond a few, and a stop ends the agent all the same within its bound, naming
// the call it gave up on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/eventually.h"

using namespace lumivane::test;

namespace {

constexpr const char* kHangingOrigin = "https://hang.example";
constexpr const char* kOtherOrigin = "https://other.example";
constexpr const char* kBusyAnswer = "||-1||服務子程序執行中, 等候執行的指令已達上限||";

// An agent on the fixture libraries whose PKCS11 Hash sleeps `seconds`, or until the wake
// file appears.
class HangingAgent {
public:
    explicit HangingAgent(int seconds) : agent_(options(seconds)) {}

    StagedAgent& agent() { return agent_; }
    std::string wakeFile() const { return scratch_ / "wake"; }
    std::string callLog() const { return scratch_ / "calls.log"; }

    // GET /VESK as a page of `origin`; nullopt when no answer came within `timeout`.
    std::optional<std::string> get(const std::string& origin, const httplib::Params& params,
                                   std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        auto client = agent_.client();
        client->set_read_timeout(timeout.count(), 0);
        const auto res = client->Get("/VESK", params, httplib::Headers{{"Origin", origin}});
        if (!res || res->status != 200) return std::nullopt;
        return res->body;
    }
    int open(const std::string& origin, const std::string& kind) const {
        const auto answer = get(origin, {{"InitDLL", kind}});
        return answer ? tokenOf(*answer) : -1;
    }
    std::optional<std::string> exec(const std::string& origin, int token, const std::string& method,
                                    httplib::Params params = {},
                                    std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        params.emplace("DLLToken", std::to_string(token));
        params.emplace("ExecMethod", method);
        return get(origin, params, timeout);
    }

    // Starts Hash on the PKCS11 session on a thread of its own, whose client gives up soon (the
    // call goes on in the agent), and waits until the component has it.
    std::thread startHang(int token) {
        std::thread caller([this, token] {
            exec(kHangingOrigin, token, "Hash", {{"Param1", "text"}, {"Param2", "2"}}, std::chrono::seconds(1));
        });
        EXPECT_TRUE(eventually([&] { return readText(callLog()).find("Hash(") != std::string::npos; }))
            << agent_.output();
        return caller;
    }

private:
    AgentOptions options(int seconds) const {
        AgentOptions o;
        o.stageOptions = {"--fixtures", "--allow-site", kHangingOrigin, "--allow-site", kOtherOrigin};
        o.environment["LUMIVANE_FIXTURE_LOG"] = callLog();
        o.environment["LUMIVANE_FIXTURE_WAKE"] = wakeFile();
        o.environment["LUMIVANE_FIXTURE_SLEEP_Hash"] = std::to_string(seconds);
        return o;
    }

    TempFolder scratch_;
    StagedAgent agent_;
};

}  // namespace

TEST(FaultHangingCall, OtherKindsAndOriginsAreAnsweredAndQueuedRequestsAreRefusedAtOnce) {
    HangingAgent hanging(600);
    StagedAgent& agent = hanging.agent();
    ASSERT_TRUE(agent.start()) << agent.output();
    const int pkcs11 = hanging.open(kHangingOrigin, "PKCS11");
    const int capi = hanging.open(kHangingOrigin, "CAPI");
    const int tpm = hanging.open(kOtherOrigin, "TPM");
    ASSERT_GT(pkcs11, 0);
    ASSERT_GT(capi, 0);
    ASSERT_GT(tpm, 0);

    std::thread hung = hanging.startHang(pkcs11);

    // 150 more commands for the hung session at once: a few wait for it, the others are refused
    // at once rather than each holding a worker of the service.
    constexpr int kQueued = 150;
    constexpr int kWaiting = 4;
    std::atomic<int> refused{0}, answered{0}, failed{0};
    std::vector<std::thread> queued;
    for (int i = 0; i < kQueued; ++i) {
        queued.emplace_back([&] {
            const auto answer = hanging.exec(kHangingOrigin, pkcs11, "GetErrorCode");
            if (!answer) {
                ++failed;
            } else if (*answer == kBusyAnswer) {
                ++refused;
            } else if (*answer == "||0||0||") {
                ++answered;
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return refused + failed + answered >= kQueued - kWaiting; }));
    EXPECT_EQ(refused.load(), kQueued - kWaiting);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(answered.load(), 0);

    // While the call hangs and requests wait behind it, a TPM session of another origin and a
    // session of another kind of the same origin answer promptly.
    EXPECT_EQ(hanging.exec(kOtherOrigin, tpm, "GetVersion", {}, std::chrono::seconds(5)), "||0||1.0.0.1||");
    EXPECT_EQ(hanging.exec(kHangingOrigin, capi, "GetVersion", {}, std::chrono::seconds(5)), "||0||1.0.0.1||");
    // So does a new session of the same kind of another origin.
    const int otherPkcs11 = hanging.open(kOtherOrigin, "PKCS11");
    ASSERT_GT(otherPkcs11, 0);
    EXPECT_EQ(hanging.exec(kOtherOrigin, otherPkcs11, "GetErrorCode", {}, std::chrono::seconds(5)), "||0||0||");

    const std::string log = agent.logText();
    EXPECT_NE(log.find("ERROR - 此服務子程序等候執行的指令已達上限(4), 不再受理, tokenId = " + std::to_string(pkcs11)),
              std::string::npos);

    // Once the call returns, the requests that waited run in turn, and the session serves again.
    writeText(hanging.wakeFile(), "");
    hung.join();
    for (auto& t : queued) t.join();
    EXPECT_EQ(answered.load(), kWaiting);
    EXPECT_EQ(refused.load(), kQueued - kWaiting);
    EXPECT_EQ(hanging.exec(kHangingOrigin, pkcs11, "GetErrorCode", {}, std::chrono::seconds(10)), "||0||0||");
    const std::string calls = readText(hanging.callLog());
    size_t count = 0;
    for (size_t at = calls.find("GetErrorCode()"); at != std::string::npos; at = calls.find("GetErrorCode()", at + 1))
        ++count;
    EXPECT_EQ(count, static_cast<size_t>(kWaiting + 2)) << calls;  // the waiters, the other origin's, the last
    EXPECT_EQ(agent.stopWithin(std::chrono::seconds(20)), 0);
}

TEST(FaultHangingCall, StopEndsTheAgentWithinItsBoundAndNamesTheCall) {
    HangingAgent hanging(600);
    StagedAgent& agent = hanging.agent();
    ASSERT_TRUE(agent.start()) << agent.output();
    const int pkcs11 = hanging.open(kHangingOrigin, "PKCS11");
    ASSERT_GT(pkcs11, 0);
    ASSERT_GT(hanging.open(kOtherOrigin, "TPM"), 0);
    std::thread hung = hanging.startHang(pkcs11);
    // One more request waits behind it when the stop comes.
    std::thread waiting([&] { hanging.exec(kHangingOrigin, pkcs11, "GetErrorCode", {}, std::chrono::seconds(1)); });
    waiting.join();
    hung.join();

    // "Ends" is what is checked: the bound is generous, the stop's own bound is 10 s.
    EXPECT_EQ(agent.stopWithin(std::chrono::seconds(25)), 0) << agent.output();
    const std::string log = agent.logText();
    EXPECT_NE(log.find("DEBUG - sslServer 服務已停止"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR - 結束時仍有元件指令執行中(1), 等候 10 秒後不再等候, 直接結束程式"), std::string::npos)
        << log;
    EXPECT_NE(log.find("DEBUG - 未結束的元件指令 = PKCS11 Hash, tokenId = " + std::to_string(pkcs11)),
              std::string::npos)
        << log;
    // The sessions were left as they were: their libraries stayed loaded under the call.
    EXPECT_EQ(log.find("所有子程式已經全部結束"), std::string::npos) << log;
    EXPECT_NE(agent.output().find("ERROR - 結束時仍有元件指令執行中(1)"), std::string::npos) << agent.output();
    // The process ended without its exit handlers, where a sanitizer would turn a report into the
    // exit status: its reports are looked for in the output instead.
    EXPECT_EQ(agent.output().find("Sanitizer"), std::string::npos) << agent.output();
}

TEST(FaultHangingCall, StopAfterASlowCallHasReturnedIsTheUsualStop) {
    HangingAgent hanging(1);
    StagedAgent& agent = hanging.agent();
    ASSERT_TRUE(agent.start()) << agent.output();
    const int pkcs11 = hanging.open(kHangingOrigin, "PKCS11");
    ASSERT_GT(pkcs11, 0);
    ASSERT_GT(hanging.open(kOtherOrigin, "TPM"), 0);
    EXPECT_EQ(hanging.exec(kHangingOrigin, pkcs11, "Hash", {{"Param1", "a"}, {"Param2", "2"}}), "||0||0||");

    EXPECT_EQ(agent.stopWithin(std::chrono::seconds(20)), 0);
    const std::string log = agent.logText();
    EXPECT_NE(log.find("DEBUG - sslServer 服務已停止"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG - 所有子程式已經全部結束, 數量 = (int)2"), std::string::npos) << log;
    EXPECT_EQ(log.find("結束時仍有元件指令執行中"), std::string::npos) << log;
    EXPECT_EQ(log.find("未結束的元件指令"), std::string::npos) << log;
}
