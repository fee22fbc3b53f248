// The tray icon: menu 313, the tooltip limit, and what clicks on the icon send.
#include <gtest/gtest.h>

#include <QAction>
#include <QSignalSpy>

#include "shell/desktop_texts.h"
#include "shell/qt/system_tray.h"

using namespace lumivane;

// Each test builds a tray of its own, acts on it from outside through the menu's actions, the
// icon's activated signal or Create, and compares what comes out. Menu items and clicks on the
// icon meet in the one command signal, so a QSignalSpy on it sees both. Only the tooltip test
// calls Create; the others work on a tray that has just been constructed.
TEST(SystemTray, MenuHasItsSixItemsAndTwoSeparatorsWithTheDefaultFirst) {
    CSystemTray tray;
    const struct {
        const char* text;  // null: a separator
        int command;
        bool enabled;
    } expected[] = {
        {"自訂選項 ...", desktop::kCommandCustomOptions, false},
        {"顯示執行記錄", desktop::kCommandShowLog, true},
        {"網站權限 ...", desktop::kCommandSites, true},
        {"版本說明", desktop::kCommandAbout, true},
        {nullptr, 0, true},
        {"重新啟動", desktop::kCommandRestart, true},
        {nullptr, 0, true},
        {"結束", desktop::kCommandExit, true},
    };
    const QList<QAction*> actions = tray.menu().actions();
    // Stops the test on a different count, because the loop below indexes the actions by the
    // table's positions.
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(std::size(expected)));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        QAction* action = actions[static_cast<qsizetype>(i)];
        EXPECT_EQ(action->isSeparator(), expected[i].text == nullptr);
        if (!expected[i].text) continue;
        EXPECT_EQ(action->text(), QString::fromUtf8(expected[i].text));
        EXPECT_EQ(action->isEnabled(), expected[i].enabled);
    }
    // The default item is drawn in bold by the menu.
    EXPECT_EQ(tray.menu().defaultAction(), actions.first());
}

TEST(SystemTray, MenuItemsSendTheirCommands) {
    CSystemTray tray;
    QSignalSpy commands(&tray, &CSystemTray::command);
    // Eight actions are triggered and five commands expected: the two separators add none either.
    for (QAction* action : tray.menu().actions()) action->trigger();  // the disabled default sends nothing
    QList<int> sent;
    // Each entry of the spy is the argument list of one emission; argument 0 is the command
    // number.
    for (const QList<QVariant>& call : commands) sent.push_back(call.at(0).toInt());
    EXPECT_EQ(sent, (QList<int>{desktop::kCommandShowLog, desktop::kCommandSites, desktop::kCommandAbout,
                                desktop::kCommandRestart, desktop::kCommandExit}));
}

TEST(SystemTray, OnlyADoubleClickSendsTheDefaultCommand) {
    CSystemTray tray;
    QSignalSpy commands(&tray, &CSystemTray::command);
    for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}) {
        // Emitting the icon's own signal takes the place of a real click, so the test needs no
        // user.
        Q_EMIT tray.icon().activated(reason);
    }
    EXPECT_EQ(commands.size(), 0);
    Q_EMIT tray.icon().activated(QSystemTrayIcon::DoubleClick);
    ASSERT_EQ(commands.size(), 1);
    EXPECT_EQ(commands.at(0).at(0).toInt(), desktop::kCommandCustomOptions);
}

TEST(SystemTray, ToolTipKeepsItsFirst127Characters) {
    const QString face = QString::fromUtf8("\xF0\x9F\x99\x82");  // two UTF-16 units
    // The last case has 126 + 2 = 128 units. A plain cut at 127 would leave the first half of the
    // surrogate pair, so 126 units remain.
    const struct {
        QString given;
        QString shown;
    } cases[] = {
        {QString(200, QLatin1Char('x')), QString(127, QLatin1Char('x'))},
        {QString(127, QLatin1Char('y')), QString(127, QLatin1Char('y'))},
        {QString::fromUtf8("版本 1.0"), QString::fromUtf8("版本 1.0")},
        // A character that would be cut in half is left out whole.
        {QString(126, QLatin1Char('z')) + face, QString(126, QLatin1Char('z'))},
    };
    for (const auto& c : cases) {
        CSystemTray tray;
        tray.Create(c.given, QIcon());
        EXPECT_EQ(tray.icon().toolTip(), c.shown);
    }
}
