// The tray icon, the agent's only visible presence: one icon with its tooltip and popup menu
// 313, whose commands go out through `command`.
#pragma once

#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include "shell/desktop_texts.h"

namespace lumivane {

class CSystemTray : public QObject {
    Q_OBJECT

public:
    static constexpr int kIconId = desktop::kTrayIconId;
    static constexpr int kMaxTipLength = desktop::kMaxTipLength;

    explicit CSystemTray(QObject* parent = nullptr);
    // Takes the icon out of the tray.
    ~CSystemTray() override;

    // Shows the icon with the tooltip (its first 127 characters) and the image. True when a tray
    // host took it now; otherwise the icon embeds itself as soon as a host appears.
    bool Create(const QString& toolTip, const QIcon& image);

    QMenu& menu() { return menu_; }
    QSystemTrayIcon& icon() { return icon_; }

Q_SIGNALS:
    void command(int id);

private:
    void buildMenu();
    void onActivated(QSystemTrayIcon::ActivationReason reason);

    QMenu menu_;
    QSystemTrayIcon icon_;
};

// The first `kMaxTipLength` UTF-16 units of `text`, never half of a surrogate pair.
QString cutToolTip(const QString& text);

}  // namespace lumivane
