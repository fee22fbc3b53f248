// A real Firefox (Debian's firefox-esr) for the browser tests: profiles made by Firefox itself,
// kept off the network by their preferences, and a probe page that tells whether Firefox
// accepts an https URL without a certificate error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

namespace lumivane::browser {

// The firefox-esr program, or empty when it is not installed.
std::string firefoxProgram();

// Where the browser tests run: a network namespace with loopback only, or why not.
const std::string& isolationNote();
// Called once before any thread exists: moves the process into a user and network namespace
// of its own with loopback up, so that nothing the tests start can reach another host.
void isolateNetwork();

// The environment Firefox and the agent share: the user's HOME and its XDG folders.
struct UserHome {
    std::string home;
    std::string configHome() const { return home + "/.config"; }
};

// Lets Firefox make a new profile called `name`, in `folder` when given (else in its default
// place); returns the profile folder, empty on failure.
std::string createProfile(const UserHome& user, const std::string& name, const std::string& folder = {});

// Preferences that keep the test Firefox off the network: every proxied connection goes to a
// closed local port with no fail-over to direct, and update, telemetry, captive-portal,
// safe-browsing, remote-settings, DNS-over-HTTPS and OCSP traffic is switched off. Loopback
// addresses are reached directly. Nothing here touches certificate trust.
void writeOfflinePreferences(const std::string& profile);

// A plain-HTTP page on 127.0.0.1 whose script fetches `target` with mode "no-cors" and reports
// "ok" when the fetch resolves, or "fail:" and the error when it fails (a certificate error is
// a network error to a page).
class ProbePage {
public:
    explicit ProbePage(std::string target);
    ~ProbePage();
    ProbePage(const ProbePage&) = delete;
    ProbePage& operator=(const ProbePage&) = delete;

    std::string url() const;
    std::optional<std::string> waitForReport(std::chrono::seconds limit);

private:
    std::string target_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable reported_;
    std::optional<std::string> report_;
};

// One headless Firefox on one profile, in a process group of its own that is ended (by its id)
// with the object.
class FirefoxRun {
public:
    FirefoxRun(const UserHome& user, const std::string& profile, const std::string& url);
    ~FirefoxRun();
    FirefoxRun(const FirefoxRun&) = delete;
    FirefoxRun& operator=(const FirefoxRun&) = delete;

    bool started() const { return pid_ > 0; }
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::string outputFile_;
};

// Opens `target` in Firefox on `profile` through the probe page; the page's report, or a note
// that none came.
std::string probeWithFirefox(const UserHome& user, const std::string& profile, const std::string& target);

}  // namespace lumivane::browser
