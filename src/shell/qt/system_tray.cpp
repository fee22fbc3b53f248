/*
 * Fills the popup menu from the shared table in the constructor; Create() later gives the icon its
 * picture and tooltip and shows it. A click on an entry and a double click on the icon both leave
 * as `command` with an id. The click carries the id in its lambda, while the double click reads it
 * from the default action's data.
 */
#include "shell/qt/system_tray.h"

#include <QAction>

namespace lumivane {

QString cutToolTip(const QString& text) {
    if (text.size() <= CSystemTray::kMaxTipLength) return text;
    // With the limit at 127, a high surrogate at index 126 would lose its partner, so only 126
    // units are kept.
    const bool splitsPair = text.at(CSystemTray::kMaxTipLength - 1).isHighSurrogate();
    return text.left(CSystemTray::kMaxTipLength - (splitsPair ? 1 : 0));
}

CSystemTray::CSystemTray(QObject* parent) : QObject(parent) {
    buildMenu();
    connect(&icon_, &QSystemTrayIcon::activated, this, &CSystemTray::onActivated);
}

CSystemTray::~CSystemTray() { icon_.hide(); }

void CSystemTray::buildMenu() {
    for (const desktop::MenuItem& item : desktop::kTrayMenu) {
        if (item.id == 0) {
            menu_.addSeparator();
            continue;
        }
        QAction* action = menu_.addAction(QString::fromUtf8(item.text));
        action->setData(item.id);
        connect(action, &QAction::triggered, this, [this, id = item.id] { Q_EMIT command(id); });
    }
    // The table's first entry must be a real item, not a separator, because its id answers the
    // double click.
    QAction* defaultItem = menu_.actions().constFirst();
    menu_.setDefaultAction(defaultItem);  // shown in bold
    defaultItem->setEnabled(false);
}

bool CSystemTray::Create(const QString& toolTip, const QIcon& image) {
    icon_.setIcon(image);
    icon_.setToolTip(cutToolTip(toolTip));
    icon_.setContextMenu(&menu_);  // a right click pops it up
    icon_.show();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void CSystemTray::onActivated(QSystemTrayIcon::ActivationReason reason) {
    // A double click posts the default item's command, which nothing handles.
    if (reason == QSystemTrayIcon::DoubleClick) Q_EMIT command(menu_.defaultAction()->data().toInt());
}

}  // namespace lumivane
