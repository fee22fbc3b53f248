// The service port taken by another program while the desktop session is locked: the unlock
// starts the service on the next free port of the three, or, with all three taken, leaves it
// stopped without a word until a later unlock finds a port. The sessions live through all of it.
// The agent runs in this process (a staged folder, the real main frame) so that the test can
// lock and unlock it as the desktop shell does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/frame_fixture.h"
#include "fault_support.h"
#include "support/agent_process.h"
#include "support/commands.h"
#include "support/eventually.h"

namespace lumivane {
namespace {

using test::StagedAgent;

using test::eventually;

class PortFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set("HOME", agent_.home());
        environment_.set("TMPDIR", agent_.tempFolder() + "/");
        environment_.unset("XDG_CONFIG_HOME");
        port_ = test::freeLocalPort();
        test::writeText(agent_.folder() + "/setting.ini", "[Agent]\nport=" + std::to_string(port_) + "\n");
        frame_ = std::make_unique<CMainFrame>(false, agent_.folder(), test::fakeTickCount);
        frame_->setShutdownGrace(test::shutdownGrace());
        ASSERT_TRUE(frame_->OnCreate());
        frame_->logger().setSink(&events_);
    }

    std::string get(int port, const httplib::Params& params) const {
        httplib::SSLClient client("localhost", port);
        client.set_ca_cert_path((agent_.folder() + "/VESK.crt").c_str());
        client.enable_server_certificate_verification(true);
        const auto res = client.Get("/VESK", params, httplib::Headers{});
        return res && res->status == 200 ? res->body : "no answer";
    }

    void lock() {
        frame_->OnSessionLock();
        ASSERT_TRUE(eventually([&] { return !frame_->service().running(); }));
    }

    bool logged(const std::string& line) {
        const auto lines = events_.messages();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    StagedAgent agent_;  // staged only: the frame below is the agent
    test::ScopedEnvironment environment_;
    test::RecordingSink events_;
    int port_ = 0;
    std::unique_ptr<CMainFrame> frame_;
};

TEST_F(PortFaultTest, UnlockFindsTheNextFreePortOrWaitsForTheNextUnlock) {
    const std::string token = get(port_, {{"InitDLL", "TPM"}}).substr(5);
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(token[0]))) << token;
    const httplib::Params version = test::execParams(token.substr(0, token.size() - 2), "GetVersion");

    lock();
    {
        test::PortHolder first(port_);
        ASSERT_TRUE(first.held());
        frame_->OnSessionUnlock();
        EXPECT_TRUE(frame_->service().running());
        EXPECT_TRUE(logged("DEBUG - https 服務已經啟動, port = (int)" + std::to_string(port_ + 1)));
        EXPECT_EQ(get(port_ + 1, version), "||0||1.0.0.1||") << "the session lives on";

        lock();
        test::PortHolder second(port_ + 1), third(port_ + 2);
        ASSERT_TRUE(second.held() && third.held());
        events_.clear();
        frame_->OnSessionUnlock();
        EXPECT_FALSE(frame_->service().running());
        EXPECT_FALSE(logged("ERROR - https 服務啟動失敗")) << "after an unlock nothing is said";
    }

    // The ports are free again: the next unlock serves on the first one, sessions intact.
    frame_->OnSessionLock();
    frame_->OnSessionUnlock();
    EXPECT_TRUE(frame_->service().running());
    EXPECT_EQ(get(port_, version), "||0||1.0.0.1||");
    EXPECT_EQ(get(port_, {{"InitDLL", "TPM"}}).rfind("||0||", 0), 0u);
}

}  // namespace
}  // namespace lumivane
