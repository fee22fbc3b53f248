// The desktop host of the main frame: its windows at creation (the offscreen platform has no
// tray host), and the tray menu's commands with their questions.
#include <gtest/gtest.h>

#include <future>

#include <QApplication>
#include <QDBusConnection>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>

#include "shell/frame_fixture.h"
#include "shell/desktop_texts.h"
#include "shell/qt/consent_dialog.h"
#include "shell/qt/frame_host.h"
#include "shell/qt/qt_consent_prompt.h"
#include "shell/qt/qt_test_util.h"
#include "shell/qt/show_log_dialog.h"
#include "shell/qt/sites_window.h"
#include "shell/qt/system_tray.h"

using namespace lumivane;
using lumivane::test::FrameFolder;
using lumivane::test::processUntil;

namespace {

// Both texts are compared whole with what the host hands to the ask callback, line break included,
// so a change of wording in the host has to be repeated here.
const QString kRestartText = QString::fromUtf8(
    "注意 !\n執行中網頁(或程式), 將無法繼續作業, 需要重新進入網頁, 才能繼續, 確定要重新啟動嗎?");
const QString kExitText = QString::fromUtf8("注意 !\n執行中網頁(或程式), 將無法作業, 確定要結束嗎?");

// A host whose questions are answered from a script and recorded, on a bus that is not there.
class HostTest : public ::testing::Test {
protected:
    FrameFolder folder;
    // Taken from the front, one for each question. A test queues as many answers as it expects
    // questions, in the order of its commands: {false, true} says no to the first and yes to the
    // second.
    std::vector<bool> answers;
    std::vector<std::pair<QString, QString>> asked;
    bool restartRequested = false;
    int aboutShown = 0;
    // Declared last so that it is destroyed first: its callbacks reach the members above through
    // this, and its frame was made from the folder.
    std::unique_ptr<CFrameHost> host;

    void SetUp() override {
        // Connecting to a socket path that does not exist gives a connection that is not
        // connected, so the outcome does not depend on the buses of the machine running the tests.
        const QDBusConnection noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"),
                                                                   QStringLiteral("no-bus"));
        HostOptions options;
        options.ask = [this](const QString& caption, const QString& text) {
            // Recorded before the answer is taken, so a question that gets a no also shows up in
            // asked.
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
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // created host.
        ASSERT_TRUE(host->create());
    }
    QString logText() {
        // Posted log lines are added to the window's text only when this thread runs events.
        // Without this call the text could lack the latest lines.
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
    // The effects the other commands have are checked one by one: no log window, no question, no
    // about box, no request to close.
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
    // The whole list is compared, so the order counts, and so does the refused restart question,
    // which must have been asked exactly once.
    const std::vector<std::pair<QString, QString>> questions = {{QString::fromUtf8("重新啟動"), kRestartText},
                                                                {QString::fromUtf8("結束"), kExitText}};
    EXPECT_EQ(asked, questions);
}

TEST_F(HostTest, RestartOnYesAsksForTheRestartAndEnds) {
    QSignalSpy close(host.get(), &CFrameHost::closeRequested);
    // The reverse of the test above: exit gets the no and restart the yes.
    answers = {false, true};
    host->onCommand(desktop::kCommandExit);
    EXPECT_EQ(close.size(), 0);
    host->onCommand(desktop::kCommandRestart);
    // closeRequested comes from a confirmed exit as well as a confirmed restart. Only this flag
    // tells the two apart.
    EXPECT_TRUE(restartRequested);
    EXPECT_EQ(close.size(), 1);
}

TEST_F(HostTest, SitesAreAskedInTheHostsDialogsAndListedInTheSitesWindow) {
    ConsentGate& gate = host->frame().sessions().consent();
    QtConsentPrompt* prompt = host->consentPrompt();
    ASSERT_NE(prompt, nullptr);
    // admitSite returns only once the question is answered, and the dialog needs the events of
    // this thread, so the call is made on another one.
    auto admitted = std::async(std::launch::async, [&] { return gate.admitSite(SessionOwner("https://bank.example")); });
    ASSERT_TRUE(processUntil([&] { return prompt->openDialogs().size() == 1; }));
    prompt->openDialogs().front()->allowButton().click();
    // A wait of zero seconds only polls the future. Calling get() straight away would block this
    // thread and stop the events that the click may still need.
    ASSERT_TRUE(processUntil([&] { return admitted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // An empty result means the site is admitted; a refusal carries a text, as the test of the
    // event loop's end shows.
    EXPECT_EQ(admitted.get(), std::nullopt);

    host->onCommand(desktop::kCommandSites);
    ASSERT_NE(host->sitesWindow(), nullptr);
    EXPECT_TRUE(host->sitesWindow()->isVisible());
    QTreeWidget& list = host->sitesWindow()->list();
    ASSERT_EQ(list.topLevelItemCount(), 1);
    EXPECT_EQ(list.topLevelItem(0)->text(0), QStringLiteral("https://bank.example"));
    // forgetSelected works on the list's selection, so the entry is made current first.
    list.setCurrentItem(list.topLevelItem(0));
    host->sitesWindow()->forgetSelected();
    EXPECT_EQ(list.topLevelItemCount(), 0);
    // A new SiteList built from the user's file shows that the site is gone from the stored list
    // too, not just from the window.
    EXPECT_EQ(SiteList(SiteList::userFile()).standing("https://bank.example"), SiteStanding::unknown);
}

// The event loop ends (exit, restart, a signal) while a question is open: the question is refused
// then, and so is every later one, without waiting for the frame's shutdown.
TEST_F(HostTest, TheEndOfTheEventLoopRefusesTheOpenQuestions) {
    ConsentGate& gate = host->frame().sessions().consent();
    auto admitted = std::async(std::launch::async, [&] { return gate.admitSite(SessionOwner("https://late.example")); });
    ASSERT_TRUE(processUntil([&] { return host->consentPrompt()->openDialogs().size() == 1; }));
    // quit() has no effect before exec() has started, so it is queued with a zero timer and runs
    // once the loop is going.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QApplication::exec();
    // This wait runs no events, so the refusal must already be on its way when exec() returns.
    ASSERT_EQ(admitted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(admitted.get(), std::u16string(ConsentGate::kSiteDenied));
    EXPECT_TRUE(host->consentPrompt()->openDialogs().empty());
    // Called on this thread with no event loop running: it can return only because the refusal
    // comes without a dialog.
    EXPECT_EQ(gate.admitSite(SessionOwner("https://later.example")), std::u16string(ConsentGate::kSiteDenied));
}

TEST(TrayImage, IsTheProgramFoldersIconOrAnEmptyImage) {
    test::TempFolder folder;
    const QIcon missing = loadTrayImage(folder.path());
    EXPECT_FALSE(missing.isNull());  // the icon keeps its place in the tray
    // The centre pixel of the 16 by 16 image is fully transparent, so the icon is present but
    // shows nothing.
    EXPECT_EQ(missing.pixmap(16, 16).toImage().pixelColor(8, 8).alpha(), 0);

    const std::string icon = std::string(LUMIVANE_SOURCE_DIR) + "/resources/icon.ico";
    ASSERT_EQ(test::runProgram({"cp", icon, folder.path() + "/icon.ico"}), 0);
    const QImage image = loadTrayImage(folder.path()).pixmap(32, 32).toImage();
    // Any alpha above 0 at the centre of the 32 by 32 image tells the copied icon from the
    // transparent one.
    EXPECT_GT(image.pixelColor(16, 16).alpha(), 0);
}
