// The service port taken by another program while the desktop session is locked: the unlock
// starts the service on the next free port of the three, or, with all three taken, leaves it
// stopped without a word until a later unlock finds a port. The sessions live through all of it.
// The agent runs in this process (a staged folder, the real main frame) so that the test can
// lock and unlock it as the desktop shell does.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"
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

    // `address`, when given, is where "localhost" is reached, as a browser that resolves it to
    // ::1 does: the TLS name is still localhost.
    std::string get(int port, const httplib::Params& params, const std::string& address = {}) const {
        httplib::SSLClient client("localhost", port);
        if (!address.empty()) client.set_hostname_addr_map({{"localhost", address}});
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

// A listener of its own on [::1]:port held by another process as the process of another user
// would: the port counts as taken, since browsers try ::1 first for localhost.
class OtherUsersListener {
public:
    OtherUsersListener(int port, uid_t user, gid_t group) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            // Only system calls between fork and _exit: the parent has other threads.
            if (::setgid(group) != 0 || ::setuid(user) != 0) ::_exit(1);
            const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            int yes = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
                ::_exit(2);
            }
            const char held = 'h';
            if (::write(ready[1], &held, 1) != 1) ::_exit(3);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char held = 0;
        held_ = child_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'h';
        ::close(ready[0]);
    }
    ~OtherUsersListener() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    OtherUsersListener(const OtherUsersListener&) = delete;
    OtherUsersListener& operator=(const OtherUsersListener&) = delete;
    bool held() const { return held_; }

private:
    pid_t child_ = -1;
    bool held_ = false;
};

// The service holds its port on 127.0.0.1 and on ::1 and answers the same on both; a port whose
// ::1 side is taken is not used at all, and the IPv4 side it had bound is let go again.
TEST_F(PortFaultTest, ServesBothLoopbackAddressesAndMovesOnWhenIpv6IsTaken) {
    if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "::1 cannot be bound on this machine";
    const std::string token = get(port_, {{"InitDLL", "TPM"}}, "::1").substr(5);
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(token[0]))) << token;
    const httplib::Params version = test::execParams(token.substr(0, token.size() - 2), "GetVersion");
    for (const char* address : {"::1", "127.0.0.1"}) {
        EXPECT_EQ(get(port_, version, address), "||0||1.0.0.1||") << address << ": one session table";
    }
    EXPECT_FALSE(test::PortHolder(port_, test::PortHolder::Address::ipv6).held()) << "::1 is held while serving";

    lock();
    {
        test::PortHolder ipv6(port_, test::PortHolder::Address::ipv6);
        ASSERT_TRUE(ipv6.held());
        events_.clear();
        frame_->OnSessionUnlock();
        ASSERT_TRUE(frame_->service().running());
        EXPECT_FALSE(logged("DEBUG - https 服務已經啟動, port = (int)" + std::to_string(port_)));
        EXPECT_TRUE(logged("DEBUG - https 服務已經啟動, port = (int)" + std::to_string(port_ + 1)));
        for (const char* address : {"::1", "127.0.0.1"}) {
            EXPECT_EQ(get(port_ + 1, version, address), "||0||1.0.0.1||") << address;
        }
        EXPECT_TRUE(test::PortHolder(port_).held()) << "the IPv4 side of the taken port was let go";
    }

}

// Another user's listener on [::1] (a child process run as nobody) is passed over the same way.
TEST_F(PortFaultTest, AnotherUsersIpv6ListenerIsPassedOver) {
    if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "::1 cannot be bound on this machine";
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to make";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const std::string token = get(port_, {{"InitDLL", "TPM"}}).substr(5);
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(token[0]))) << token;
    const httplib::Params version = test::execParams(token.substr(0, token.size() - 2), "GetVersion");
    lock();
    test::PortHolder ipv4(port_);
    OtherUsersListener other(port_ + 1, nobody->pw_uid, nobody->pw_gid);
    ASSERT_TRUE(ipv4.held() && other.held());
    events_.clear();
    frame_->OnSessionUnlock();
    ASSERT_TRUE(frame_->service().running());
    EXPECT_TRUE(logged("DEBUG - https 服務已經啟動, port = (int)" + std::to_string(port_ + 2)));
    for (const char* address : {"::1", "127.0.0.1"}) {
        EXPECT_EQ(get(port_ + 2, version, address), "||0||1.0.0.1||") << address;
    }
}

}  // namespace
}  // namespace lumivane
