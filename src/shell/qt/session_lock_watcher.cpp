/*
 * Turns D-Bus signals from two independent sources into one locked flag. start tries both: logind
 * on the system bus needs the session's object path first, which a blocking method call looks up,
 * while the screensaver signals on the session bus are matched by interface alone. After that the
 * event loop delivers changes to the two slots, and both end in setLocked, which drops repeats and
 * emits the class's own signals.
 */
#include "shell/qt/session_lock_watcher.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include "platform/machine.h"

namespace lumivane {
namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kLogindSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kLockedHint = QStringLiteral("LockedHint");
const char* const kScreenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

}  // namespace

SessionLockWatcher::SessionLockWatcher(const QDBusConnection& systemBus, const QDBusConnection& sessionBus,
                                       QObject* parent)
    : QObject(parent), system_(systemBus), session_(sessionBus) {}

bool SessionLockWatcher::start(uint32_t& error) {
    // Both calls run before their results are joined, so a failure at logind does not skip the
    // screensaver. One failure can therefore set error although start returns true, and a second
    // overwrites the first.
    const bool logind = watchLogind(error);
    const bool screenSaver = watchScreenSaver(error);
    return logind || screenSaver;
}

bool SessionLockWatcher::watchLogind(uint32_t& error) {
    if (!system_.isConnected()) {
        error = static_cast<uint32_t>(system_.lastError().type());
        return false;
    }
    // The session of the logon that started the agent; without its id, the session of this process.
    const QString sessionId = qEnvironmentVariable("XDG_SESSION_ID");
    QDBusMessage call = QDBusMessage::createMethodCall(kLogind, kLogindManagerPath, kLogindManager,
                                                       sessionId.isEmpty() ? QStringLiteral("GetSessionByPID")
                                                                           : QStringLiteral("GetSession"));
    // D-Bus matches argument types: GetSessionByPID takes an unsigned 32-bit number, hence the
    // cast to uint, and GetSession takes a string.
    call << (sessionId.isEmpty() ? QVariant(uint(processId())) : QVariant(sessionId));
    const QDBusReply<QDBusObjectPath> reply = system_.call(call);
    if (!reply.isValid()) {
        error = static_cast<uint32_t>(reply.error().type());
        return false;
    }
    sessionPath_ = reply.value().path();
    if (!system_.connect(kLogind, sessionPath_, kProperties, QStringLiteral("PropertiesChanged"), this,
                         SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)))) {
        error = static_cast<uint32_t>(system_.lastError().type());
        return false;
    }
    return true;
}

bool SessionLockWatcher::watchScreenSaver(uint32_t& error) {
    if (!session_.isConnected()) {
        error = static_cast<uint32_t>(session_.lastError().type());
        return false;
    }
    bool any = false;
    // Each name is tried even after a success, as |= does not short-circuit; one subscription is
    // enough.
    for (const char* interface : kScreenSavers) {
        // Any sender: the screensaver may start after the agent, under its well-known name.
        any |= session_.connect(QString(), QString(), QString::fromLatin1(interface), QStringLiteral("ActiveChanged"),
                                this, SLOT(onScreenSaverActiveChanged(bool)));
    }
    if (!any) error = static_cast<uint32_t>(session_.lastError().type());
    return any;
}

void SessionLockWatcher::onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                    const QStringList& invalidated) {
    // PropertiesChanged covers every interface of the session object and names the one concerned
    // in its first argument.
    if (interface != kLogindSession) return;
    if (const auto it = changed.constFind(kLockedHint); it != changed.constEnd()) {
        setLocked(it->toBool());
    } else if (invalidated.contains(kLockedHint)) {
        // An invalidated property is named without its new value, so the value has to be fetched.
        readLockedHint();
    }
}

void SessionLockWatcher::readLockedHint() {
    QDBusMessage call = QDBusMessage::createMethodCall(kLogind, sessionPath_, kProperties, QStringLiteral("Get"));
    call << kLogindSession << kLockedHint;
    const QDBusReply<QDBusVariant> reply = system_.call(call);
    // A failed read leaves the last known state in place.
    if (reply.isValid()) setLocked(reply.value().variant().toBool());
}

void SessionLockWatcher::onScreenSaverActiveChanged(bool active) { setLocked(active); }

void SessionLockWatcher::setLocked(bool locked) {
    // Reports of true, true, false from the two sources emit locked once and unlocked once.
    if (locked == locked_) return;
    // Stored before the signal goes out, so that a slot calling isLocked() sees the new state.
    locked_ = locked;
    if (locked) {
        Q_EMIT this->locked();
    } else {
        Q_EMIT unlocked();
    }
}

}  // namespace lumivane
