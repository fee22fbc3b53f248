// The About dialog: the product version from the settings, read afresh at every opening.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include "app/settings.h"

class QLabel;

namespace lumivane {

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    // `traditionalChinese`: the desktop is zh-TW (see isTraditionalChineseDesktop).
    CAboutDlg(const SettingsSource& settings, bool traditionalChinese, const QIcon& icon, QWidget* parent = nullptr);

    // The text of the version line (control 1007).
    QString versionText() const;

private:
    QLabel* version_;
};

// On a zh-TW desktop the version label and the version; elsewhere "Version: " and the version.
QString aboutText(const CSettingFile& settings, bool traditionalChinese);

}  // namespace lumivane
