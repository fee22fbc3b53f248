// Lock notices over D-Bus, on a private bus of the test's own: a stand-in for logind that owns
// org.freedesktop.login1 and reports LockedHint, and screensaver signals. Both reach the watcher,
// and through the host they stop and restart the frame's service.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QThread>

#include "shell/frame_fixture.h"
#include "shell/qt/frame_host.h"
#include "shell/qt/qt_test_util.h"
#include "shell/qt/session_lock_watcher.h"
#include "shell/qt/show_log_dialog.h"

using namespace lumivane;
using lumivane::test::processUntil;

namespace {

const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

// What the watcher asks of logind: the session of a process or of an id.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public Q_SLOTS:
    // The slot names and argument types are the D-Bus method signatures, exported under the
    // interface named in Q_CLASSINFO. Renaming a slot would make the call fail. The arguments are
    // ignored: any process or id has the same session.
    QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(kSessionPath); }
    QDBusObjectPath GetSession(const QString&) { return QDBusObjectPath(kSessionPath); }
};

// A dbus-daemon of this test, ended with it.
class PrivateBus {
public:
    PrivateBus() {
        std::string output;
        // With --fork the command returns once the daemon is up, having printed the address on one
        // line and the process id on the next. On failure pid_ stays -1 and running() is false.
        if (test::runProgram({"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1",
                              "--print-pid=1"},
                             &output) != 0) {
            return;
        }
        const QStringList lines = QString::fromStdString(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (lines.size() < 2) return;
        address_ = lines.at(0);
        pid_ = lines.at(1).toInt();
    }
    ~PrivateBus() {
        // The check matters: kill with -1 would signal every process the user may signal.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    bool running() const { return pid_ > 0; }
    QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(address_, name); }

private:
    QString address_;
    pid_t pid_ = -1;
};

class SessionLock : public ::testing::Test {
protected:
    PrivateBus bus;
    QDBusConnection watcherBus{QString()};
    QDBusConnection peerBus{QString()};  // logind and the screensaver live here
    FakeLogind logind;
    // logind answers on a thread of its own: the watcher's calls wait for the answer.
    QThread logindThread;

    void TearDown() override {
        // Destroying a QThread that still runs aborts the program. In a test that never called
        // serveLogind the thread was not started, and both calls return at once.
        logindThread.quit();
        logindThread.wait();
    }

    void SetUp() override {
        if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not start a private bus (package dbus)";
        static int round = 0;
        // Qt hands back the existing connection when a name is used again, which would belong to
        // an earlier test's ended bus. The static counter gives watcher-1, then watcher-2, and so
        // on.
        ++round;
        watcherBus = bus.connect(QStringLiteral("watcher-%1").arg(round));
        peerBus = bus.connect(QStringLiteral("peer-%1").arg(round));
        ASSERT_TRUE(watcherBus.isConnected());
        ASSERT_TRUE(peerBus.isConnected());
    }
    void serveLogind() {
        // Qt runs exported slots in the thread their object lives in, so this move lets logind
        // answer while the test's thread is blocked in the watcher's start.
        logind.moveToThread(&logindThread);
        logindThread.start();
        ASSERT_TRUE(peerBus.registerService(QStringLiteral("org.freedesktop.login1")));
        ASSERT_TRUE(peerBus.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                           QDBusConnection::ExportAllSlots));
    }
    void lockedHint(bool locked, const QString& interface = QStringLiteral("org.freedesktop.login1.Session")) {
        QDBusMessage signal = QDBusMessage::createSignal(
            kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        // The arguments PropertiesChanged carries: the interface whose properties changed, the new
        // values, and the names of properties changed without a value, none here.
        signal << interface << QVariantMap{{QStringLiteral("LockedHint"), locked}} << QStringList();
        peerBus.send(signal);
    }
    void screenSaver(const char* interface, bool active) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/ScreenSaver"), QString::fromLatin1(interface), QStringLiteral("ActiveChanged"));
        signal << active;
        peerBus.send(signal);
    }
};

}  // namespace

TEST_F(SessionLock, EveryChangeOfEitherSourceIsOneLockOrUnlock) {
    serveLogind();
    SessionLockWatcher watcher(watcherBus, watcherBus);
    uint32_t error = 0;
    ASSERT_TRUE(watcher.start(error));
    QSignalSpy locks(&watcher, &SessionLockWatcher::locked);
    QSignalSpy unlocks(&watcher, &SessionLockWatcher::unlocked);
    // The counts are totals since the spies were attached, not steps: counts(2, 1) means two locks
    // and one unlock so far.
    const auto counts = [&](qsizetype l, qsizetype u) {
        return processUntil([&] { return locks.size() == l && unlocks.size() == u; }) &&
               locks.size() == l && unlocks.size() == u;
    };

    lockedHint(true);
    EXPECT_TRUE(counts(1, 0));
    // The screensaver reports the same lock: no second one.
    screenSaver("org.freedesktop.ScreenSaver", true);
    // The screensaver is still active here, yet this unlocks: the latest report wins. Signals from
    // one connection arrive in order, so a second lock counted for the screensaver would give 2
    // and 1 and fail the check below.
    lockedHint(false);
    EXPECT_TRUE(counts(1, 1));
    // Another interface's properties are not the session's lock.
    lockedHint(true, QStringLiteral("org.freedesktop.login1.User"));
    screenSaver("org.gnome.ScreenSaver", true);
    EXPECT_TRUE(counts(2, 1));
    // The lock came through the GNOME interface and ends through the freedesktop one: the watcher
    // keeps one state, not one for each source.
    screenSaver("org.freedesktop.ScreenSaver", false);
    EXPECT_TRUE(counts(2, 2));
    EXPECT_FALSE(watcher.isLocked());
}

TEST_F(SessionLock, StartsWithTheScreensaverAloneAndFailsWithoutAnyBus) {
    // No logind on this bus: the screensaver still counts.
    SessionLockWatcher screenSaverOnly(watcherBus, watcherBus);
    uint32_t error = 0;
    EXPECT_TRUE(screenSaverOnly.start(error));

    const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"),
                                                               QStringLiteral("none"));
    SessionLockWatcher nothing(none, none);
    // Cleared so that the value checked below can only come from the second start.
    error = 0;
    EXPECT_FALSE(nothing.start(error));
    EXPECT_NE(error, 0u);
}

TEST_F(SessionLock, LockStopsTheFramesServiceAndUnlockStartsIt) {
    test::FrameFolder folder;
    HostOptions options;
    options.systemBus = watcherBus;
    options.sessionBus = watcherBus;
    // No logind is served here, so the host's watcher starts on the screensaver signals alone. The
    // host is declared after the folder and so goes before it.
    CFrameHost host(folder.makeFrame(false), std::move(options));
    ASSERT_TRUE(host.create());
    ASSERT_TRUE(host.frame().service().running());

    screenSaver("org.freedesktop.ScreenSaver", true);
    // The signal arrives through the event loop, so the service stops some time after the send.
    // The port is then tried as well, to see that the listener is really gone.
    ASSERT_TRUE(processUntil([&] { return !host.frame().service().running(); }));
    EXPECT_FALSE(test::acceptsConnections(folder.port()));

    screenSaver("org.freedesktop.ScreenSaver", false);
    ASSERT_TRUE(processUntil([&] { return host.frame().service().running(); }));
    EXPECT_TRUE(test::acceptsConnections(folder.port()));
    const QString started = QString::fromUtf8("DEBUG - https 服務已經啟動, port");
    // One start line comes from create() and one from the unlock. Log lines may reach the window
    // after the service already runs, hence the wait before the text is read.
    ASSERT_TRUE(processUntil([&] { return host.logWindow()->text().count(started) == 2; }));
    const QString log = host.logWindow()->text();
    EXPECT_TRUE(log.contains(QString::fromUtf8("DEBUG - 收到 OnSessionChange(WTS_SESSION_LOCK) 指令, 準備進行切換使用者")));
    EXPECT_TRUE(log.contains(QString::fromUtf8("DEBUG - sslServer 服務已停止")));
    EXPECT_TRUE(log.contains(QString::fromUtf8("DEBUG - 準備啟動 sslServer 服務")));
    EXPECT_FALSE(log.contains(QString::fromUtf8("Register Session Notification Failed!")));
}

#include "tst_session_lock.moc"
