#include <gtest/gtest.h>

#include <optional>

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
