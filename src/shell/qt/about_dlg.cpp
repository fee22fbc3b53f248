/*
 * Fills a fixed-size dialog from settings it loads in its constructor. The version line comes from
 * aboutText and is not refreshed afterwards, so a changed version shows only in a dialog built
 * anew.
 */
#include "shell/qt/about_dlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "shell/desktop_texts.h"

namespace lumivane {

QString aboutText(const CSettingFile& settings, bool traditionalChinese) {
    return QString::fromStdString(desktop::aboutVersionText(settings.verInfo, settings.productVersion, traditionalChinese));
}

CAboutDlg::CAboutDlg(const SettingsSource& settings, bool traditionalChinese, const QIcon& icon, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      version_(new QLabel(this)) {
    setWindowTitle(QString::fromUtf8(desktop::kAboutTitle));
    CSettingFile values;
    values.load(settings);
    version_->setTextFormat(Qt::PlainText);  // no markup, no mnemonic
    version_->setText(aboutText(values, traditionalChinese));

    auto* image = new QLabel(this);
    image->setPixmap(icon.pixmap(32, 32));
    auto* ok = new QPushButton(QString::fromUtf8("確定"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QGridLayout(this);
    // The icon spans rows 0 and 1, beside the version and the description; the button has row 2.
    layout->addWidget(image, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(version_, 0, 1);
    layout->addWidget(new QLabel(QString::fromUtf8("Lumivane 安控中介程式, 在本機提供網頁安控元件服務"), this), 1, 1);
    layout->addWidget(ok, 2, 1, Qt::AlignRight);
    // Ties the dialog to its layout's size hint: a longer version text widens it, and the user
    // cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString CAboutDlg::versionText() const { return version_->text(); }

}  // namespace lumivane
