// What InitDLL answers and logs for each outcome of the component file check, that two
// InitDLL requests never run the check at the same time, and that what InitDLL loads is the
// very bytes that the check read, each file read once.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "common/text.h"
#include "support/commands.h"
#include "support/core_fixture.h"
#include "support/scoped_environment.h"
#include "trust/component_files.h"
#include "trust/component_list_writer.h"
#include "trust_fixtures.h"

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
        core.sessions.setVerifier([&](const std::string&, std::string_view) { return c.result; });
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

// The session layer runs InitDLLs' checks side by side (the verifier takes turns per file): two
// checks that each wait for the other to begin both get in.
TEST(OpenSessionVerification, ChecksRunSideBySide) {
    test::CoreFixture core;
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int metAnother = 0;
    std::atomic<int> calls{0};
    core.sessions.setVerifier([&](const std::string&, std::string_view) {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2 || metAnother > 0; }) &&
            inside >= 2) {
            ++metAnother;
        }
        --inside;
        ++calls;
        return VerificationResult{Outcome::listNotLoaded, {}, false};
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] { core.sessions.OpenSession("TPM"); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_GE(metAnother, 1);
}

namespace fs = std::filesystem;

const std::string kCertificate = "stand-in bytes of the localhost certificate";
constexpr const char* kCapiFile = "VESKCapiATL.dll";

// The genuine fixture library answers GetErrorCode with 0; the variant built without the
// omissible exports has none, so the same command answers -1 there.
const std::string kGenuineAnswer = "||0||0||";
const std::string kOtherLibraryAnswer = "||0||-1||";

// The session layer over a program folder with the CAPI fixture library and a maker-signed
// list, checked the way the agent checks it.
class CheckedLoad : public ::testing::Test {
public:  // the case tables reach the fixture through a reference
    static void SetUpTestSuite() {
        maker_ = testing::makeRsaKey().release();
        ca_ = new testing::Identity(testing::makeIdentity({"Lumivane Code Signing CA", 1, true}));
        signer_ = new testing::Identity(testing::makeIdentity({"Lumivane Components", 77}, ca_));
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(maker_);
        delete ca_;
        delete signer_;
    }

    void SetUp() override {
        environment_.unset("LUMIVANE_FIXTURE_RESULT");
        environment_.unset("LUMIVANE_FIXTURE_LOG");
        testing::writeFile(keys_ / "list.pub.pem", publicKeyPem(maker_));
        testing::writeFile(keys_ / "anchors.pem", testing::certificatePem(ca_->cert.get()));
        fs::copy_file(std::string(LUMIVANE_FIXTURE_DIR) + "/" + kCapiFile, library());
        writeList({kCapiFile});
        files_.setDigestKey(kCertificate);
    }

    std::string library() const { return core_.folder / kCapiFile; }
    std::string otherLibrary() const { return std::string(LUMIVANE_MISSING_FIXTURE_DIR) + "/" + kCapiFile; }

    void writeList(const std::vector<std::string>& names) {
        std::string error;
        const auto text = makeComponentList(core_.folder.path(), names, kCertificate, maker_, error);
        ASSERT_TRUE(text) << error;
        testing::writeFile(core_.folder / "Lumivane.ini", *text);
    }

    // Opens a CAPI session and answers its GetErrorCode; the InitDLL answer when none opens.
    // `opened` runs once the session is open, before its command.
    std::string openAndProbe(const std::function<void()>& opened = {}) {
        const std::string answer = core_.sessions.OpenSession("CAPI");
        std::smatch token;
        if (!std::regex_match(answer, token, std::regex(R"(\|\|0\|\|([0-9]+)\|\|)"))) return answer;
        if (opened) opened();
        return core_.sessions.RunSessionCommand(token[1].str(), test::componentCommand(u"GetErrorCode"));
    }

    ComponentTrustConfig config() const {
        return {keys_ / "list.pub.pem",
                {"VESKCapiATL", "VESKPkcs11ATL", "VESKCARD", "VESKATM"},
                SignerPolicy{keys_ / "anchors.pem", {"Code Signing CA"}}};
    }

    static inline EVP_PKEY* maker_ = nullptr;
    static inline testing::Identity* ca_ = nullptr;
    static inline testing::Identity* signer_ = nullptr;
    test::ScopedEnvironment environment_;
    testing::TempFolder keys_;
    test::CoreFixture core_;
    ComponentFileList files_{config()};
};

// The library file changes after the check has passed and before the session loads it: the
// session still runs the library that was checked, whatever became of the file.
TEST_F(CheckedLoad, AFileSwappedBetweenCheckAndLoadIsNotLoaded) {
    const struct {
        const char* label;
        void (*swap)(const std::string& path, const std::string& other);
    } cases[] = {
        {"another library renamed over it", [](const std::string& path, const std::string& other) {
             fs::copy_file(other, path + ".new");
             fs::rename(path + ".new", path);
         }},
        {"another library written over it in place", [](const std::string& path, const std::string& other) {
             fs::copy_file(other, path, fs::copy_options::overwrite_existing);
         }},
        {"not a library any more", [](const std::string& path, const std::string&) {
             testing::writeFile(path, "not a library");
         }},
        {"removed", [](const std::string& path, const std::string&) { fs::remove(path); }},
    };
    core_.sessions.setVerifier(
        [&](const std::string& folder, std::string_view file) { return files_.verifyComponentFiles(folder, file); });
    ASSERT_EQ(openAndProbe(), kGenuineAnswer) << "the genuine library, checked and loaded";
    const std::string genuine = testing::readFile(library());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::writeFile(library(), genuine);
        core_.sessions.setVerifier([&](const std::string& folder, std::string_view file) {
            VerificationResult result = files_.verifyComponentFiles(folder, file);
            c.swap(library(), otherLibrary());
            return result;
        });
        EXPECT_EQ(openAndProbe(), kGenuineAnswer);
    }

    // Without a swap in between, the changed file is what the next InitDLL checks, and refuses.
    core_.sessions.setVerifier(
        [&](const std::string& folder, std::string_view file) { return files_.verifyComponentFiles(folder, file); });
    fs::copy_file(otherLibrary(), library(), fs::copy_options::overwrite_existing);
    EXPECT_EQ(openAndProbe(), "||-1||驗證 DLL 檔失敗(3)||");
}

// The library is not there when the check runs and appears before the session would load it:
// nothing is loaded from the path, whatever the check decided about the other files.
TEST_F(CheckedLoad, ALibraryThatAppearsAfterTheCheckIsNotLoaded) {
    testing::writeFile(core_.folder / "other.bin", "listed");
    writeList({"other.bin"});
    fs::remove(library());
    core_.sessions.setVerifier([&](const std::string& folder, std::string_view file) {
        VerificationResult result = files_.verifyComponentFiles(folder, file);
        fs::copy_file(otherLibrary(), library());
        return result;
    });
    EXPECT_EQ(openAndProbe(), "||-1||中介程式 CAPI DLL 載入失敗||");
    EXPECT_EQ(core_.sessions.table().slotCount(), 0u);
}

// Watches a folder for files being read. Reads within one opening of a file may come as one
// event; separate openings never do, as their closes come between them.
class ReadCounter {
public:
    explicit ReadCounter(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE), 0);
    }
    // How many openings of each file were read from since the last call.
    std::map<std::string, int> take() {
        std::map<std::string, int> read;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && (event->mask & IN_ACCESS) != 0) ++read[event->name];
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return read;
    }

private:
    UniqueFd fd_;
};

// One InitDLL reads each file once: the check reads it, and the session loads that read.
TEST_F(CheckedLoad, EachFileIsReadOncePerInitDll) {
    const struct {
        const char* label;
        void (*prepare)(CheckedLoad&);
    } cases[] = {
        {"the list vouches for the files", [](CheckedLoad&) {}},
        {"the list fails late, the signatures decide", [](CheckedLoad& t) {
             // The list checks the library, then fails on a file that is gone.
             testing::writeFile(t.core_.folder / "extra.bin", "listed, then removed");
             t.writeList({kCapiFile, "extra.bin"});
             fs::remove(t.core_.folder / "extra.bin");
             testing::writeFile(t.library(), testing::signedFile(testing::readFile(t.library()), *signer_));
         }},
    };
    core_.sessions.setVerifier(
        [&](const std::string& folder, std::string_view file) { return files_.verifyComponentFiles(folder, file); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.prepare(*this);
        ReadCounter counter(core_.folder.path());
        std::map<std::string, int> read;
        EXPECT_EQ(openAndProbe([&] { read = counter.take(); }), kGenuineAnswer);
        EXPECT_EQ(read[kCapiFile], 1);
        EXPECT_EQ(read["Lumivane.ini"], 1);
        for (const auto& [name, count] : read) EXPECT_LE(count, 1) << name;
    }
}

}  // namespace
}  // namespace lumivane
