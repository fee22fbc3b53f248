// The activity-log window: the 100-line rule, clear and its button, copy, hiding, and lines
// from worker threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/logger.h"
#include "common/text.h"
#include "shell/qt/qt_test_util.h"
#include "shell/qt/show_log_dialog.h"

using namespace lumivane;
using lumivane::test::linesOf;

namespace {

void appendNumbered(CShowLogDialog& window, int from, int to) {
    for (int i = from; i <= to; ++i) window.appendLine(QStringLiteral("line %1").arg(i));
}

}  // namespace

TEST(LogWindow, HoldsOneHundredOrOneHundredAndOneLines) {
    const struct {
        int appended;
        int kept;
        int first;
    } cases[] = {{1, 1, 1}, {100, 100, 1}, {101, 101, 1}, {102, 100, 3}, {103, 101, 3}, {104, 100, 5}};
    for (const auto& c : cases) {
        CShowLogDialog window;
        appendNumbered(window, 1, c.appended);
        const QStringList lines = linesOf(window.text());
        ASSERT_EQ(lines.size(), c.kept) << c.appended;
        EXPECT_EQ(lines.first(), QStringLiteral("line %1").arg(c.first)) << c.appended;
        EXPECT_EQ(lines.last(), QStringLiteral("line %1").arg(c.appended)) << c.appended;
        // The view shows the same lines.
        EXPECT_EQ(window.edit().toPlainText() + QLatin1Char('\n'), window.text());
    }
}

TEST(LogWindow, ABlockOfSeveralLinesCountsEveryLine) {
    CShowLogDialog window;
    appendNumbered(window, 1, 98);
    // A traffic dump of five lines, four line ends inside, with the carriage returns of its form.
    window.appendLine(QStringLiteral("d1\r\nd2\r\nd3\r\nd4\r\nd5"));
    const QStringList lines = linesOf(window.text());
    ASSERT_EQ(lines.size(), 100);
    EXPECT_EQ(lines.first(), QStringLiteral("line 4"));
    EXPECT_EQ(lines.mid(95), (QStringList{"d1", "d2", "d3", "d4", "d5"}));
    EXPECT_FALSE(window.text().contains(QLatin1Char('\r')));
}

TEST(LogWindow, ClearEmptiesTheTextAndIsEnabledOnlyWhenThereIsText) {
    CShowLogDialog window;
    EXPECT_FALSE(window.clearButton().isEnabled());
    EXPECT_TRUE(window.text().isEmpty());

    window.appendLine(QStringLiteral("first"));
    EXPECT_TRUE(window.clearButton().isEnabled());
    window.clearButton().click();
    EXPECT_TRUE(window.text().isEmpty());
    EXPECT_TRUE(window.edit().toPlainText().isEmpty());
    EXPECT_FALSE(window.clearButton().isEnabled());

    window.appendLine(QStringLiteral("next"));
    EXPECT_TRUE(window.clearButton().isEnabled());
    EXPECT_EQ(linesOf(window.text()), QStringList{"next"});
}

TEST(LogWindow, CopyPutsTheWholeTextOnTheClipboard) {
    CShowLogDialog window;
    appendNumbered(window, 1, 3);
    QGuiApplication::clipboard()->clear();
    window.OnCopy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("line 1\nline 2\nline 3"));
}

TEST(LogWindow, CloseHidesTheWindowAndLinesKeepComing) {
    CShowLogDialog window;
    window.show();
    ASSERT_TRUE(window.isVisible());
    window.appendLine(QStringLiteral("before"));
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->text() == QString::fromUtf8("關閉")) button->click();
    }
    EXPECT_FALSE(window.isVisible());
    window.appendLine(QStringLiteral("while hidden"));
    EXPECT_EQ(linesOf(window.text()), (QStringList{"before", "while hidden"}));
}

TEST(LogWindow, WorkerThreadsHandLinesOverWithoutWaiting) {
    CShowLogDialog window;
    LogWindowSink sink(window);
    AppLogger logger;
    logger.setSink(&sink);
    constexpr int kThreads = 4;
    constexpr int kLines = 5000;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i) logger.logDebugInt(("worker " + std::to_string(t)).c_str(), i);
        });
    }
    // The workers end while this thread runs no events: they never waited for it.
    for (std::thread& worker : workers) worker.join();
    EXPECT_TRUE(window.text().isEmpty());

    // However many lines arrived, the window shows them in one redraw.
    int redraws = 0;
    QObject::connect(&window.edit(), &QPlainTextEdit::textChanged, [&redraws] { ++redraws; });
    QCoreApplication::processEvents();
    EXPECT_EQ(redraws, 1);
    const QStringList lines = linesOf(window.text());
    ASSERT_EQ(lines.size(), 100);  // 20,000 lines through the 100-line rule
    // The lines of each worker arrive in the order it logged them.
    for (int t = 0; t < kThreads; ++t) {
        int last = -1;
        const QString tag = QStringLiteral("DEBUG - worker %1 = (int)").arg(t);
        for (const QString& line : lines) {
            const auto at = line.indexOf(tag);
            if (at < 0) continue;
            const int value = line.mid(at + tag.size()).toInt();
            EXPECT_GT(value, last);
            last = value;
        }
    }
}

TEST(LogWindow, PostedLinesEndAsLinesAddedOneByOne) {
    // Single lines and blocks of several lines, with the window cleared on the way: the lines
    // posted and shown at once give the same text as lines added and shown one at a time.
    CShowLogDialog posted;
    CShowLogDialog direct;
    const auto add = [&](const QString& line) {
        posted.postLine(line);
        direct.appendLine(line);
    };
    int added = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 97 + round; ++i) add(QStringLiteral("line %1").arg(++added));
        add(QStringLiteral("dump %1\r\nheader\r\n\r\nbody").arg(++added));
        for (int i = 0; i < 3; ++i) add(QStringLiteral("line %1").arg(++added));
        QCoreApplication::processEvents();
        EXPECT_EQ(posted.text(), direct.text()) << round;
        EXPECT_EQ(posted.edit().toPlainText(), direct.edit().toPlainText()) << round;
        EXPECT_FALSE(posted.text().isEmpty());
    }
    add(QStringLiteral("before the clear"));
    posted.OnClear();
    direct.OnClear();
    add(QStringLiteral("after the clear"));
    QCoreApplication::processEvents();
    EXPECT_EQ(linesOf(posted.text()), QStringList{"after the clear"});
    EXPECT_EQ(posted.text(), direct.text());
}

TEST(LogWindow, ForgedLinesInAValueStayInsideTheirOwnLine) {
    // The logger's lines reach the window through its sink as they reach the file: escaped. A
    // thousand forged lines in one value push nothing out.
    CShowLogDialog window;
    LogWindowSink sink(window);
    AppLogger logger;
    logger.setSink(&sink);
    for (int i = 1; i <= 50; ++i) logger.logDebugInt("line", i);
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += "\n[2001/01/01 00:00:00.000] DEBUG - forged\x1b[2J";
    logger.logDebugText("執行 Function", flood);
    logger.writeBlock("[stamp] https Response begin\n- Body : " + escapedForLog(flood.substr(0, 100)) + "\n[stamp] end");
    QCoreApplication::processEvents();

    const QStringList lines = linesOf(window.text());
    ASSERT_EQ(lines.size(), 54);
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral("DEBUG - line = (int)1")));
    EXPECT_TRUE(lines[50].contains(QStringLiteral("DEBUG - 執行 Function = \\x0A[2001/01/01 00:00:00.000] DEBUG - forged\\x1B[2J")));
    const QString forged = QStringLiteral("\\x0A[2001/01/01 00:00:00.000] DEBUG - forged\\x1B[2J");
    EXPECT_EQ(lines[52], QStringLiteral("- Body : ") + forged + forged + QStringLiteral("\\x0A[2001/01/"));
    for (const QString& line : lines) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("[2001"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QChar(0x1B)));
    }
    // The view shows the same text.
    EXPECT_EQ(window.edit().toPlainText() + QLatin1Char('\n'), window.text());
}
