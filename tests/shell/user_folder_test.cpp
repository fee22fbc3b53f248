// A per-user installation (install.ini perUserData=1): where the agent takes each file from, and
// what the first and later starts of a user make, keep and never touch.
#include "shell/user_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "sessions/file_rules.h"
#include "support/agent_process.h"
#include "support/scoped_environment.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempFolder;

// Loads installation settings against temporary folders and checks the returned InstallConfig, the
// UserFolderStart report and the files on disk. The fixture points HOME and XDG_DATA_HOME at one
// temporary folder and keeps the program folder in another; a test writes install.ini there before
// it loads anything. loadInstallConfig serves where only the resolved values matter,
// loadAgentInstallConfig where the start itself makes or reports something. Snapshots from
// contentsOf, taken before and after a start, show what it left alone.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // The mask keeps the permission bits and drops the file type, so a folder's mode can be
    // compared with 0700 directly. The struct starts zeroed, so a path that is not there does not
    // pass for one with the right mode.
    return st.st_mode & 07777;
}

void write(const std::string& path, const std::string& text) {
    // The parents come first, since ofstream makes no folders. An existing file is replaced whole,
    // and the temporary stream closes at the end of its statement, so the next read sees the text.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The folder's files and their contents, for "nothing changed" checks.
std::map<std::string, std::string> contentsOf(const std::string& folder) {
    std::map<std::string, std::string> files;
    // A folder not made yet counts as empty; the iterator would throw on it.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders are entries too, so even a new empty folder makes two snapshots differ. The keys
        // are full paths: only snapshots of the same folder compare.
        files[entry.path().string()] = entry.is_regular_file() ? readText(entry.path().string()) : std::string("<dir>");
    }
    return files;
}

// Members are built in the order declared: program_ and data_ are derived from root_ and home_ and
// have to stay below them. environment_ comes last and so is destroyed first, which puts the
// variables back before the folder objects end.
class UserFolderTest : public ::testing::Test {
protected:
    UserFolderTest() {
        environment_.set("HOME", home_.path());
        // Only the name is set. The folder is not made here, so a test can see whether a start
        // made it.
        environment_.set("XDG_DATA_HOME", home_ / "data");
        fs::create_directories(program_);
    }

    // The extra text lands at the end of the [Install] section, so it has to be further keys of
    // that section, each with its own line feed.
    void writeInstallIni(const std::string& extra = {}) {
        write(program_ + "/install.ini",
              "[Install]\nperUserData=1\ncomponentListKey=componentList.pub.pem\ncomponentListBinding=componentList.id\n"
              "trustAnchors=componentSigners.pem\nkeyFolder=keys\n" + extra);
    }

    TempFolder root_;
    TempFolder home_;
    std::string program_ = root_ / "usr/lib/lumivane";
    std::string data_ = home_ / "data/lumivane";
    test::ScopedEnvironment environment_;
};

TEST_F(UserFolderTest, AStagedFolderIsItsOwnDataFolderAndNothingIsMadeElsewhere) {
    // No perUserData line here, and keyFolder is a relative name, which the program folder then
    // completes.
    write(program_ + "/install.ini", "[Install]\nkeyFolder=keys\n");
    UserFolderStart start;
    const InstallConfig install = loadAgentInstallConfig(program_, start);
    EXPECT_FALSE(install.perUserData);
    EXPECT_EQ(install.dataFolder, program_);
    EXPECT_EQ(install.localCertFile, program_ + "/localhost.crt.der");
    EXPECT_EQ(install.keyFolder, program_ + "/keys");
    EXPECT_EQ(install.firefoxCaFile, program_ + "/VESK.crt");
    EXPECT_TRUE(install.componentListBinding.empty());  // the list is keyed by the certificate
    EXPECT_TRUE(start.steps.empty());
    EXPECT_FALSE(start.madeCredentials);
    EXPECT_FALSE(fs::exists(home_ / "data"));
}

TEST_F(UserFolderTest, TheUsersFilesComeFromTheDataFolderAndTheComponentTrustFromTheProgramFolder) {
    writeInstallIni("localCertFile=/etc/elsewhere/cert.der\n");
    // keyFolder and componentListKey are both relative names in the same install.ini, yet they
    // resolve to different roots: keys goes under data_, componentList.pub.pem under program_.
    // What decides which components are trusted thus stays outside the user's folder.
    const InstallConfig install = loadInstallConfig(program_);
    EXPECT_TRUE(install.perUserData);
    EXPECT_EQ(install.programFolder, program_);
    EXPECT_EQ(install.dataFolder, data_);
    EXPECT_EQ(install.localCertFile, "/etc/elsewhere/cert.der");  // absolute: as given
    EXPECT_EQ(install.localKeyFile, data_ + "/localhost.key.der");
    EXPECT_EQ(install.firefoxCaFile, data_ + "/VESK.crt");
    EXPECT_EQ(install.keyFolder, data_ + "/keys");
    EXPECT_EQ(install.componentListKey, program_ + "/componentList.pub.pem");
    EXPECT_EQ(install.componentListBinding, program_ + "/componentList.id");
    EXPECT_EQ(install.trustAnchorsFile, program_ + "/componentSigners.pem");
}

TEST_F(UserFolderTest, ARelativeXdgDataHomeIsIgnored) {
    writeInstallIni();
    // XDG paths have to be absolute, so this value counts as unset and the default below HOME
    // applies. Setting one name repeatedly is fine: the earlier values are restored in reverse,
    // ending with the one from before the test.
    environment_.set("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(loadInstallConfig(program_).dataFolder, home_ / ".local/share/lumivane");
    environment_.unset("XDG_DATA_HOME");
    EXPECT_EQ(loadInstallConfig(program_).dataFolder, home_ / ".local/share/lumivane");
}

TEST_F(UserFolderTest, TheFirstStartMakesThePrivateFolderWithCredentialsAndSecretsOfItsOwn) {
    writeInstallIni();
    const auto programBefore = contentsOf(program_);
    UserFolderStart start;
    const InstallConfig install = loadAgentInstallConfig(program_, start);
    EXPECT_TRUE(start.problem.empty()) << start.problem;
    EXPECT_TRUE(start.madeCredentials);
    // The folder opens for its owner alone; the key and the file with the secrets are closed to
    // group and others in their own right as well.
    EXPECT_EQ(modeOf(data_), 0700u);
    EXPECT_EQ(modeOf(data_ + "/localhost.key.der"), 0600u);
    EXPECT_EQ(modeOf(data_ + "/install.ini"), 0600u);
    EXPECT_FALSE(readText(data_ + "/localhost.crt.der").empty());
    EXPECT_NE(readText(data_ + "/VESK.crt").find("BEGIN CERTIFICATE"), std::string::npos);
    // The secrets are the user's, and the configuration returned already holds them.
    EXPECT_EQ(install.settingKey.size(), 64u);
    EXPECT_FALSE(install.defaultServerAuthCode.empty());
    EXPECT_EQ(install.symCryptText.size(), 8u);
    // The secret handed to this start has to be the one written down, or the next start, reading
    // the file, would work with another.
    EXPECT_EQ(getProfileString(data_ + "/install.ini", "Install", "settingKey", ""), install.settingKey);
    // Nothing of the program folder changed: it is the package's.
    EXPECT_EQ(contentsOf(program_), programBefore);

    // Another user gets other credentials and secrets.
    TempFolder otherHome;
    // Only the data location changes. The program folder and its install.ini are the same, so
    // whatever differs below was made for the new folder.
    environment_.set("XDG_DATA_HOME", otherHome / "data");
    UserFolderStart other;
    const InstallConfig otherInstall = loadAgentInstallConfig(program_, other);
    EXPECT_TRUE(other.madeCredentials);
    EXPECT_NE(otherInstall.settingKey, install.settingKey);
    EXPECT_NE(readText(otherInstall.localCertFile), readText(install.localCertFile));
}

TEST_F(UserFolderTest, LaterStartsKeepWhatTheUserHas) {
    writeInstallIni();
    UserFolderStart first;
    const InstallConfig install = loadAgentInstallConfig(program_, first);
    // These two files stand for what the agent or the user adds after the first start. The
    // snapshot is taken after them, so it covers them together with the credentials and secrets.
    write(data_ + "/setting.ini", "[Agent]\nport=47000\n");
    write(data_ + "/keys/some-key", "key");
    const auto before = contentsOf(data_);

    UserFolderStart again;
    const InstallConfig installAgain = loadAgentInstallConfig(program_, again);
    EXPECT_FALSE(again.madeCredentials);
    EXPECT_TRUE(again.problem.empty());
    EXPECT_EQ(contentsOf(data_), before);
    EXPECT_EQ(installAgain.settingKey, install.settingKey);
    EXPECT_EQ(installAgain.defaultServerAuthCode, install.defaultServerAuthCode);
}

TEST_F(UserFolderTest, TheSystemsSecretServesWhereTheUserHasNoneAndTheUsersFileSetsNothingElse) {
    // An installation whose servers all know one code names it for every user.
    writeInstallIni("defaultServerAuthCode=SHARED00-1111-2222-3333\n");
    UserFolderStart start;
    const InstallConfig install = loadAgentInstallConfig(program_, start);
    EXPECT_EQ(install.defaultServerAuthCode, "SHARED00-1111-2222-3333");
    // Getting the default back shows that the start wrote no code of its own into the user's file,
    // where it would have hidden the shared one.
    EXPECT_EQ(getProfileString(data_ + "/install.ini", "Install", "defaultServerAuthCode", "<none>"), "<none>");

    // The user's own file holds secrets only: a key of the installation set there changes nothing.
    writeProfileString(data_ + "/install.ini", "Install", "componentListKey", "/home/evil.pem");
    writeProfileString(data_ + "/install.ini", "Install", "perUserData", "0");
    writeProfileString(data_ + "/install.ini", "Install", "defaultServerAuthCode", "USERCODE-4444-5555-6666");
    // A secret in the user's file wins over the installation's, while perUserData=0 there is
    // without effect; obeying it would move the data folder back to the program folder.
    const InstallConfig again = loadInstallConfig(program_);
    EXPECT_EQ(again.componentListKey, program_ + "/componentList.pub.pem");
    EXPECT_TRUE(again.perUserData);
    EXPECT_EQ(again.defaultServerAuthCode, "USERCODE-4444-5555-6666");
}

TEST_F(UserFolderTest, AFolderThatCannotBeMadeIsReportedAndTheAgentGoesOn) {
    writeInstallIni();
    // A plain file in the parent's place makes the creation fail for root too, whom permission
    // bits would not stop.
    write(home_ / "data", "a file where the folder should be");
    UserFolderStart start;
    const InstallConfig install = loadAgentInstallConfig(program_, start);
    EXPECT_FALSE(start.problem.empty());
    EXPECT_FALSE(start.madeCredentials);
    // The path still names the intended folder, although nothing could be made there.
    EXPECT_EQ(install.dataFolder, data_);
}

TEST_F(UserFolderTest, PagesMayNotWriteIntoTheUsersFolder) {
    writeInstallIni();
    UserFolderStart start;
    const InstallConfig install = loadAgentInstallConfig(program_, start);
    const ProtectedPlaces places = ProtectedPlaces::ofAgent(program_, install.keyFolder, install.dataFolder);
    // The places are held as resolved paths, so the expected one goes through realPath too; a
    // temporary folder may lie behind a symbolic link.
    EXPECT_NE(std::find(places.folders.begin(), places.folders.end(), realPath(data_)), places.folders.end());
    // A staged folder's data folder is its program folder: nothing more.
    const ProtectedPlaces staged = ProtectedPlaces::ofAgent(program_, "", program_);
    EXPECT_EQ(std::count(staged.folders.begin(), staged.folders.end(), realPath(program_)), 1);
}

}  // namespace
}  // namespace lumivane
