// Lock and unlock of the desktop session, from logind's LockedHint of this process's session and
// from the desktop's screensaver (org.freedesktop.ScreenSaver, org.gnome.ScreenSaver). It only
// emits signals, once per change of state: a lock seen by both sources is one lock.
#pragma once

#include <cstdint>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace lumivane {

class SessionLockWatcher : public QObject {
    Q_OBJECT

public:
    // logind is asked on `systemBus`, the screensaver listened to on `sessionBus`.
    SessionLockWatcher(const QDBusConnection& systemBus, const QDBusConnection& sessionBus, QObject* parent = nullptr);

    // Subscribes to both sources. False when neither could be subscribed; `error` then holds the
    // D-Bus error type of the last failure.
    bool start(uint32_t& error);
    bool isLocked() const { return locked_; }

Q_SIGNALS:
    void locked();
    void unlocked();

private Q_SLOTS:
    void onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                    const QStringList& invalidated);
    void onScreenSaverActiveChanged(bool active);

private:
    bool watchLogind(uint32_t& error);
    bool watchScreenSaver(uint32_t& error);
    void readLockedHint();
    void setLocked(bool locked);

    QDBusConnection system_;
    QDBusConnection session_;
    QString sessionPath_;
    bool locked_ = false;  // the agent starts in an unlocked session
};

}  // namespace lumivane
