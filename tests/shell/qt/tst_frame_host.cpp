// The desktop host of the main frame: its windows at creation (the offscreen platform has no
// tray host), and the tray menu's commands with their questions.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QSignalSpy>

#include "shell/frame_fixture.h"
#include "shell/desktop_texts.h"
#include "shell/qt/frame_host.h"
#include "shell/qt/qt_test_util.h"
#include "shell/qt/show_log_dialog.h"
#include "shell/qt/system_tray.h"

using namespace lumivane;
using lumivane::test::FrameFolder;
using lumivane::test::processUntil;

namespace {

const QString kRestartText = QString::fromUtf8(
    "注意 !\n執行中網頁(或程式), 將無法繼續作業, 需要重新進入網頁, 才能繼續, 確定要重新啟動嗎?");
const QString kExitText = QString::fromUtf8("注意 !\n執行中網頁(或程式), 將無法作業, 確定要結束嗎?");

// A host whose questions are answered from a script and recorded, on a bus that is not there.
class HostTest : public ::testing::Test {
protected:
    FrameFolder folder;
    std::vector<bool> answers;
    std::vector<std::pair<QString, QString>> asked;
    bool restartRequested = false;
    int aboutShown = 0;
    std::unique_ptr<CFrameHost> host;

    void SetUp() override {
        const QDBusConnection noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"),
                                                                   QStringLiteral("no-bus"));
        HostOptions options;
        options.ask = [this](const QString& caption, const QString& text) {
            asked.emplace_back(caption, text);
            const bool answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        };
        options.about = [this] { ++aboutShown; };
        options.requestRestart = [this] { restartRequested = true; };
        options.systemBus = noBus;
        options.sessionBus = noBus;
        host = std::make_unique<CFrameHost>(folder.makeFrame(true), std::move(options));
        ASSERT_TRUE(host->create());
    }
    QString logText() {
        QCoreApplication::processEvents();
        return host->logWindow()->text();
    }
};

}  // namespace

TEST_F(HostTest, WithoutATrayHostItLogsTheErrorAndKeepsServing) {
    ASSERT_NE(host->logWindow(), nullptr);
    EXPECT_FALSE(host->logWindow()->isVisible());
    ASSERT_NE(host->tray(), nullptr);
    EXPECT_TRUE(host->tray()->icon().isVisible());  // waiting for a tray host
    EXPECT_TRUE(host->frame().service().running());
    EXPECT_TRUE(test::acceptsConnections(folder.port()));

    const QString text = logText();
    EXPECT_TRUE(text.contains(QString::fromUtf8("ERROR - 建立 TrayIcon 視窗失敗")));
    // Lines logged from creation on reach the window.
    EXPECT_TRUE(text.contains(QString::fromUtf8("DEBUG - 啟動 timer 檢查, 間隔(分鐘) = (int)30")));
}

TEST_F(HostTest, ShowLogShowsTheLogWindowAndAboutGoesToTheApplication) {
    host->onCommand(desktop::kCommandShowLog);
    EXPECT_TRUE(host->logWindow()->isVisible());
    host->onCommand(desktop::kCommandAbout);
    EXPECT_EQ(aboutShown, 1);
    EXPECT_TRUE(asked.empty());
}

TEST_F(HostTest, TheDefaultItemDoesNothing) {
    QSignalSpy close(host.get(), &CFrameHost::closeRequested);
    // A double click on the icon posts the default item's command.
    Q_EMIT host->tray()->icon().activated(QSystemTrayIcon::DoubleClick);
    host->onCommand(desktop::kCommandCustomOptions);
    EXPECT_FALSE(host->logWindow()->isVisible());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(aboutShown, 0);
    EXPECT_EQ(close.size(), 0);
}

TEST_F(HostTest, RestartAndExitAskFirstAndActOnYesOnly) {
    QSignalSpy close(host.get(), &CFrameHost::closeRequested);
    answers = {false, true};
    host->onCommand(desktop::kCommandRestart);
    EXPECT_EQ(close.size(), 0);
    EXPECT_FALSE(restartRequested);

    // No to the restart, then exit: the program ends without a restart.
    host->onCommand(desktop::kCommandExit);
    EXPECT_EQ(close.size(), 1);
    EXPECT_FALSE(restartRequested);
    const std::vector<std::pair<QString, QString>> questions = {{QString::fromUtf8("重新啟動"), kRestartText},
                                                                {QString::fromUtf8("結束"), kExitText}};
    EXPECT_EQ(asked, questions);
}

TEST_F(HostTest, RestartOnYesAsksForTheRestartAndEnds) {
    QSignalSpy close(host.get(), &CFrameHost::closeRequested);
    answers = {false, true};
    host->onCommand(desktop::kCommandExit);
    EXPECT_EQ(close.size(), 0);
    host->onCommand(desktop::kCommandRestart);
    EXPECT_TRUE(restartRequested);
    EXPECT_EQ(close.size(), 1);
}

TEST(TrayImage, IsTheProgramFoldersIconOrAnEmptyImage) {
    test::TempFolder folder;
    const QIcon missing = loadTrayImage(folder.path());
    EXPECT_FALSE(missing.isNull());  // the icon keeps its place in the tray
    EXPECT_EQ(missing.pixmap(16, 16).toImage().pixelColor(8, 8).alpha(), 0);

    const std::string icon = std::string(LUMIVANE_SOURCE_DIR) + "/resources/icon.ico";
    ASSERT_EQ(test::runProgram({"cp", icon, folder.path() + "/icon.ico"}), 0);
    const QImage image = loadTrayImage(folder.path()).pixmap(32, 32).toImage();
    EXPECT_GT(image.pixelColor(16, 16).alpha(), 0);
}
