#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "common/text.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "app/settings.h"
#include "support/agent_process.h"

using namespace lumivane;
using lumivane::test::TempFolder;
using lumivane::test::readText;

namespace {

const std::string kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

class Settings : public ::testing::Test {
protected:
    TempFolder dir;
    SettingsSource source{dir.path() + "/setting.ini", kKey, "ABCD1234-0A1B-2C3D-4E5F"};
    CSettingFile load() {
        CSettingFile s;
        s.load(source);
        return s;
    }
};

}  // namespace

TEST_F(Settings, FirstLoadWritesEveryDefaultInOrder) {
    const CSettingFile s = load();
    EXPECT_EQ(s.productVersion, "1.0.0.1");
    EXPECT_EQ(s.toolTipPrefix, "Corvelle-ORBELumivane45 - 版本 : ");
    EXPECT_EQ(s.verInfo, "Corvelle ");
    EXPECT_EQ(s.installDir, "Basic");
    EXPECT_EQ(s.port, 46100);
    EXPECT_EQ(s.serverAuthCode, "ABCD1234-0A1B-2C3D-4E5F");
    EXPECT_EQ(readText(source.path),
              "[StringFileInfo]\nProductVersion=1.0.0.1\n[ToolTip]\ntoolTipPrefix=Corvelle-ORBELumivane45 - 版本 : \n"
              "[verInfo]\nverInfo=Corvelle \n[Agent]\nport=46100\n[NSIS_INSTALLER_FILE_INFO]\nInstallDir=Basic\n");
    // Read back, the trailing blanks are trimmed by the reader.
    const CSettingFile again = load();
    EXPECT_EQ(again.verInfo, "Corvelle");
    EXPECT_EQ(again.toolTipPrefix, "Corvelle-ORBELumivane45 - 版本 :");
}

TEST_F(Settings, TheValueErrorCountsAsMissingAndIsRepaired) {
    writeFileAtomically(source.path, "[StringFileInfo]\nProductVersion=ERROR\n[Agent]\nport=46200\n");
    const CSettingFile s = load();
    EXPECT_EQ(s.productVersion, "1.0.0.1");
    EXPECT_EQ(s.port, 46200);
    EXPECT_EQ(getProfileString(source.path, "StringFileInfo", "ProductVersion", ""), "1.0.0.1");
}

TEST_F(Settings, LongValuesAreCutAndNotWrittenBack) {
    const std::string version(120, '9');
    writeFileAtomically(source.path, "[StringFileInfo]\nProductVersion=" + version + "\n");
    EXPECT_EQ(load().productVersion, std::string(99, '9'));
    EXPECT_NE(readText(source.path).find(version), std::string::npos);
}

TEST_F(Settings, ServerAuthCodeIsDecipheredFromTheFile) {
    const std::string stored = encipherServerAuthCode("QWERTY12-0000-1111-2222", kKey);
    ASSERT_FALSE(stored.empty());
    writeProfileString(source.path, "SERVER_AUTH", "TAG_ServerAuthCode", stored);
    EXPECT_EQ(load().serverAuthCode, "QWERTY12-0000-1111-2222");
    // Another key gives something else, never the plain default.
    source.settingKey = std::string(64, 'F');
    EXPECT_NE(load().serverAuthCode, "QWERTY12-0000-1111-2222");
}

TEST_F(Settings, TheDefaultCodeIsNeverWrittenInPlainForm) {
    load();
    EXPECT_EQ(readText(source.path).find(source.defaultServerAuthCode), std::string::npos);
    EXPECT_EQ(getProfileString(source.path, "SERVER_AUTH", "TAG_ServerAuthCode", "ERROR"), "ERROR");
}

TEST(ServerAuthCodeCipher, BrokenValuesGiveWhatTheCipherProduced) {
    // One block with bad padding gives an empty code; garbage and wrong keys never throw.
    EXPECT_EQ(decipherServerAuthCode(std::string(32, '0'), kKey), "");
    EXPECT_EQ(decipherServerAuthCode("not hex", kKey), "");
    EXPECT_EQ(decipherServerAuthCode(encipherServerAuthCode("x", kKey), "short"), "");
    // A code stops at its first NUL byte.
    EXPECT_EQ(decipherServerAuthCode(encipherServerAuthCode(std::string("ab\0cd", 5), kKey), kKey), "ab");
}

TEST(ServerAuthCodeCipher, SettingsInAFolderThatCannotBeWrittenStillLoad) {
    SettingsSource source{"/proc/no-such-folder/setting.ini", kKey, "CODE"};
    CSettingFile s;
    s.load(source);
    EXPECT_EQ(s.port, 46100);
    EXPECT_EQ(s.productVersion, "1.0.0.1");
    EXPECT_EQ(s.serverAuthCode, "CODE");
}

TEST_F(Settings, AnInstallDirThatIsNoFileNameGivesBasicAndIsKeptInTheFile) {
    using namespace std::string_literals;
    const struct {
        std::string inFile;           // the line's value as the file holds it
        std::string installDir;       // what the agent uses
        std::optional<std::string> refused;  // what it reports
    } cases[] = {
        {"Basic", "Basic", std::nullopt},
        {"安控中介程式", "安控中介程式", std::nullopt},
        {" \"My Agent\" ", "My Agent", std::nullopt},
        {std::string(64, 'a'), std::string(64, 'a'), std::nullopt},
        // The reader keeps a NUL as part of the value: the name would end there.
        {"../../home/.bash_aliases\0"s, "Basic", "../../home/.bash_aliases\0"s},
        {"../x", "Basic", "../x"},
        {"a/b", "Basic", "a/b"},
        {"a\\b", "Basic", "a\\b"},
        {"..", "Basic", ".."},
        {"Ba\0sic"s, "Basic", "Ba\0sic"s},
        {"a\x01" "b", "Basic", "a\x01" "b"},
        {"a\x1b[2Jb", "Basic", "a\x1b[2Jb"},
        {std::string(65, 'a'), "Basic", std::string(65, 'a')},
        // Cut to 99 characters by the reader, still too long.
        {std::string(200, 'b'), "Basic", std::string(99, 'b')},
        {"", "Basic", ""},
        {"\"\"", "Basic", ""},
    };
    for (const auto& c : cases) {
        const std::string file = "[NSIS_INSTALLER_FILE_INFO]\nInstallDir=" + c.inFile + "\n";
        writeFileAtomically(source.path, file);
        const CSettingFile s = load();
        EXPECT_EQ(s.installDir, c.installDir) << escapedForLog(c.inFile);
        EXPECT_EQ(s.refusedInstallDir, c.refused) << escapedForLog(c.inFile);
        // The file keeps the user's value; only the missing keys are added.
        EXPECT_TRUE(readText(source.path).starts_with(file)) << escapedForLog(c.inFile);
    }
}

namespace {

int64_t anHourAhead() { return wallClockNanoseconds() + int64_t{3600} * 1000 * 1000 * 1000; }

// Writes `text` over the file in place (the same length as before) and gives it back its
// modification time: only its change time tells the new content from the old.
void rewriteKeepingModificationTime(const std::string& path, const std::string& text) {
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(static_cast<size_t>(before.st_size), text.size());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after{};
    for (int tries = 0; tries < 200; ++tries) {  // until the kernel's coarse clock has moved on
        {
            std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the change time did not move";
}

}  // namespace

// The file is parsed only when it changed, and every change is seen by the very next load: a new
// content of the same size under the same modification time, a file renamed over it, another key.
TEST_F(Settings, ParsedOnlyWhenTheFileChangedAndEveryChangeSeenByTheNextLoad) {
    SettingsCache cache(anHourAhead);
    CSettingFile s;
    cache.load(source, s);  // the first start: writes the missing keys
    cache.load(source, s);
    EXPECT_EQ(cache.parses(), 2U);
    for (int i = 0; i < 5; ++i) cache.load(source, s);
    EXPECT_EQ(cache.parses(), 2U) << "an unchanged file is not parsed again";
    EXPECT_EQ(s.port, 46100);

    std::string text = readText(source.path);
    text.replace(text.find("port=46100"), 10, "port=46200");
    rewriteKeepingModificationTime(source.path, text);
    cache.load(source, s);
    EXPECT_EQ(s.port, 46200);
    EXPECT_EQ(cache.parses(), 3U);

    text.replace(text.find("port=46200"), 10, "port=46300");
    ASSERT_TRUE(writeFileAtomically(source.path, text));
    cache.load(source, s);
    EXPECT_EQ(s.port, 46300);

    const std::string stored = encipherServerAuthCode("QWERTY12-0000-1111-2222", kKey);
    ASSERT_TRUE(writeProfileString(source.path, "SERVER_AUTH", "TAG_ServerAuthCode", stored));
    cache.load(source, s);
    EXPECT_EQ(s.serverAuthCode, "QWERTY12-0000-1111-2222");
    source.settingKey = std::string(64, 'F');
    cache.load(source, s);
    EXPECT_NE(s.serverAuthCode, "QWERTY12-0000-1111-2222") << "another key deciphers afresh";

    ASSERT_EQ(::unlink(source.path.c_str()), 0);
    source.settingKey = kKey;
    cache.load(source, s);
    EXPECT_EQ(s.serverAuthCode, source.defaultServerAuthCode) << "a file gone is written again";
    EXPECT_TRUE(fileExists(source.path));
}

// A file whose stamps lie within the file system's time step is parsed at every load: a second
// write in the same step could leave its identity as it was.
TEST_F(Settings, AFileWrittenJustNowIsParsedAtEveryLoad) {
    SettingsCache cache;
    CSettingFile s;
    for (int i = 0; i < 3; ++i) cache.load(source, s);
    EXPECT_EQ(cache.parses(), 3U);
}

// A first start writes every missing key with one replacement of the file.
TEST_F(Settings, AFirstStartWritesTheMissingKeysInOneWrite) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    load();
    int replaced = 0;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && std::string(event->name) == "setting.ini") {
                ++replaced;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(load().port, 46100);
}
