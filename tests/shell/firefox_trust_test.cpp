/*
 * Runs setUpFirefoxTrust on temporary profile folders and checks three results: each profile's
 * cert_override.txt, the log messages and the certutil commands asked for. The fixture fills a
 * complete FirefoxTrustSetup whose start callback only records the SpawnRequest, so no certutil
 * process is launched. A test adds profiles or alters setup_ first, then calls run(), then
 * compares the files, recorder_ and started_. The expected entries come from the same certificate
 * and port that setup_ carries, so the two must change together.
 */
#include "shell/firefox_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/logger.h"
#include "shell/firefox_override.h"
#include "shell/firefox_test_util.h"
#include "support/agent_process.h"
#include "support/test_doubles.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using test::readText;
using testing::TempFolder;
using testing::writeFile;

const std::string kCreated = "DEBUG - 建立 Firefox 例外清單檔 cert_override.txt 檔";
const std::string kUpdated = "DEBUG - 更新 Firefox 例外清單檔 cert_override.txt 檔";
const std::string kSaved = "DEBUG - cert_override.txt 檔存檔成功 ";
const std::string kNotSaved = "DEBUG - cert_override.txt 檔存檔失敗";

mode_t modeOf(const std::string& path) {
    // Zero-initialised, so a path that cannot be examined gives mode 0, which matches none of the
    // expected modes.
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

class FirefoxTrustTest : public ::testing::Test {
protected:
    FirefoxTrustTest() {
        logger_.setSink(&recorder_);
        setup_.port = 46100;
        setup_.certificateDer = cert_.der;
        setup_.certutilPath = certutil_;
        setup_.caFile = root_ / "VESK.crt";
        setup_.profileRoots = {root_ / "profiles"};
        // Answers true, as if the program had started; the tests then read the requests in the
        // order they were made.
        setup_.start = [this](const SpawnRequest& request) {
            started_.push_back(request);
            return true;
        };
        // The file has to exist for an import to be tried: with certutilPath at a missing path,
        // started_ stays empty.
        writeFile(certutil_, "#!/bin/sh\n");
    }

    std::string addProfile(const std::string& name) {
        const std::string profile = root_ / ("profiles/" + name);
        writeFile(profile + "/times.json", "{}");
        return profile;
    }

    void run() { setUpFirefoxTrust(setup_, logger_); }

    // Members are built in this order, and the later ones depend on it: certutil_ needs root_,
    // cert_ needs key_, entries_ needs cert_.
    TempFolder root_;
    std::string certutil_ = root_ / "bin/certutil";
    EvpPkeyPtr key_ = testing::makeKey();
    testing::TestCertificate cert_ = testing::makeCertificate("80A1B2C3D4E5F6", "Trust Issuer", key_.get());
    // The port must equal setup_.port, or no expected entry matches what the run writes.
    std::vector<std::string> entries_ = overrideEntries(cert_.der, 46100);
    AppLogger logger_;
    test::RecordingSink recorder_;
    FirefoxTrustSetup setup_;
    std::vector<SpawnRequest> started_;
};

TEST_F(FirefoxTrustTest, FreshProfilesGetTheSameNewFileAndCertutil) {
    const std::string first = addProfile("aaa.default");
    const std::string second = addProfile("bbb.default-esr");
    run();

    for (const auto& profile : {first, second}) {
        EXPECT_EQ(readText(profile + "/cert_override.txt"), newOverrideFile(entries_));
        EXPECT_EQ(modeOf(profile + "/cert_override.txt"), 0600u);
    }
    // One profile is finished before the next begins, hence created, saved, created, saved and not
    // both creations first.
    EXPECT_EQ(recorder_.messages(), (std::vector<std::string>{kCreated, kSaved, kCreated, kSaved}));
    ASSERT_EQ(started_.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(started_[i].program, certutil_);
        EXPECT_EQ(started_[i].arguments, (std::vector<std::string>{"-A", "-n", "VESK_SSLCA", "-i", root_ / "VESK.crt",
                                                                   "-t", "CT,c,c", "-d", i ? second : first}));
        EXPECT_EQ(started_[i].environment,
                  (std::vector<std::pair<std::string, std::string>>{{"NSS_DEFAULT_DB_TYPE", "sql"}}));
        EXPECT_TRUE(started_[i].quiet);
    }
}

TEST_F(FirefoxTrustTest, SecondRunLeavesTheFileAndLogsNothingButStillImportsTheCa) {
    const std::string profile = addProfile("aaa.default");
    run();
    const auto before = fs::last_write_time(profile + "/cert_override.txt");
    const std::string content = readText(profile + "/cert_override.txt");
    const size_t linesBefore = recorder_.lines.size();

    run();
    EXPECT_EQ(readText(profile + "/cert_override.txt"), content);
    // Equal content alone would not show a rewrite with the same bytes; the unchanged modification
    // time does.
    EXPECT_EQ(fs::last_write_time(profile + "/cert_override.txt"), before);
    EXPECT_EQ(recorder_.lines.size(), linesBefore);
    // One profile and two runs: one import each, 1 + 1 = 2.
    EXPECT_EQ(started_.size(), 2u);
}

TEST_F(FirefoxTrustTest, ExistingFileIsCompletedAndKeepsItsMode) {
    const std::string profile = addProfile("aaa.default");
    const std::string path = profile + "/cert_override.txt";
    // The header and the first of three entries are already there, so the run has to add only
    // entries 1 and 2, after the existing text.
    const std::string existing = std::string(kOverrideHeader) + entries_[0] + "\r\n";
    writeFile(path, existing);
    ::chmod(path.c_str(), 0640);
    run();

    EXPECT_EQ(readText(path), existing + entries_[1] + "\r\n" + entries_[2] + "\r\n");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(recorder_.messages(), (std::vector<std::string>{kUpdated, kSaved}));
    EXPECT_EQ(started_.size(), 1u);
}

TEST_F(FirefoxTrustTest, UnreadableFileLeavesThatProfileAloneWithoutCertutil) {
    const std::string unreadable = addProfile("aaa.default");
    fs::create_directory(unreadable + "/cert_override.txt");  // opens, but cannot be read
    // Sorts after the unreadable profile, so its new file shows that the run goes on past the one
    // it skips.
    const std::string fresh = addProfile("bbb.default");
    run();

    EXPECT_TRUE(fs::is_directory(unreadable + "/cert_override.txt"));
    EXPECT_EQ(readText(fresh + "/cert_override.txt"), newOverrideFile(entries_));
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].arguments.back(), fresh);
}

TEST_F(FirefoxTrustTest, EmptyFileGetsTheNewContent) {
    const std::string profile = addProfile("aaa.default");
    writeFile(profile + "/cert_override.txt", "");
    run();
    EXPECT_EQ(readText(profile + "/cert_override.txt"), newOverrideFile(entries_));
    // An empty file still counts as existing: the log says updated, although the content is that
    // of a new file.
    EXPECT_EQ(recorder_.messages(), (std::vector<std::string>{kUpdated, kSaved}));
    EXPECT_EQ(started_.size(), 1u);
}

TEST_F(FirefoxTrustTest, FailedWriteIsLoggedAndTheNextProfileProcessed) {
    // A profile path so long that the file fits within PATH_MAX but its temporary sibling does
    // not: the write fails whatever the user's rights.
    std::string deep = root_ / "profiles/aaa";
    // 4096 - 1 - 18 - 2 = 4075. The override file's path is then 4075 + 18 = 4093 characters, 4094
    // with its terminator, which leaves room for two more; a sibling name longer by three or more
    // does not fit.
    const size_t target = 4096 - 1 - std::string("/cert_override.txt").size() - 2;
    while (target - deep.size() > 256) deep += "/" + std::string(200, 'd');
    // The loop leaves at most 256 characters, so after the slash this last name has at most 255,
    // the usual limit for one path component.
    deep += "/" + std::string(target - deep.size() - 1, 'e');
    ASSERT_EQ(deep.size(), target);
    writeFile(deep + "/times.json", "{}");
    // The deep profile's parent is a root of its own and comes first, so the failure happens
    // before zzz.default is reached.
    setup_.profileRoots = {deep.substr(0, deep.rfind('/')), root_ / "profiles"};
    const std::string fresh = addProfile("zzz.default");
    run();

    // The created line is logged before the save is tried, so the failing profile has it too,
    // followed by the failure line.
    EXPECT_EQ(recorder_.messages(), (std::vector<std::string>{kCreated, kNotSaved, kCreated, kSaved}));
    EXPECT_EQ(readText(fresh + "/cert_override.txt"), newOverrideFile(entries_));
}

TEST_F(FirefoxTrustTest, WithoutCertutilTheFilesAreStillWritten) {
    const std::string profile = addProfile("aaa.default");
    setup_.certutilPath = root_ / "missing/certutil";
    run();
    EXPECT_EQ(readText(profile + "/cert_override.txt"), newOverrideFile(entries_));
    EXPECT_TRUE(started_.empty());
}

TEST_F(FirefoxTrustTest, NoProfilesFolderGivesOneErrorLine) {
    setup_.profileRoots.clear();
    run();
    EXPECT_EQ(recorder_.messages(),
              std::vector<std::string>{"ERROR - 執行 FindFirstFile(firefoxProfileSearchPattern, &ffd) 返回 INVALID_HANDLE_VALUE"});
    EXPECT_TRUE(started_.empty());
}

TEST_F(FirefoxTrustTest, WithoutACertificateNothingIsTouchedAndTheReasonLogged) {
    // A usable profile is present, so the missing file below is due to the empty certificate and
    // not to a lack of profiles.
    const std::string profile = addProfile("aaa.default");
    setup_.certificateDer.clear();
    run();
    EXPECT_FALSE(fs::exists(profile + "/cert_override.txt"));
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(recorder_.messages(), std::vector<std::string>{"ERROR - 無法取得 localhost 憑證, 略過 Firefox 信任設定"});
}

}  // namespace
}  // namespace lumivane
