#include <gtest/gtest.h>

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
