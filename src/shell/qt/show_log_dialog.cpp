#include "shell/qt/show_log_dialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>
#include <QVBoxLayout>

namespace lumivane {
namespace {

// A size in dialog units, the unit the window was laid out in: a quarter of the mean width of
// the Latin letters and an eighth of the line height of the dialog's font.
QSize dialogUnits(const QWidget& widget, int width, int height) {
    const QFontMetrics metrics(widget.font());
    const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    const int letterWidth = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
    return {width * letterWidth / 4, height * metrics.height() / 8};
}

}  // namespace

CShowLogDialog::CShowLogDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint),
      edit_(new QPlainTextEdit(this)),
      copy_(new QPushButton(QString::fromUtf8("複製"), this)),
      clear_(new QPushButton(QString::fromUtf8("清除記錄"), this)),
      close_(new QPushButton(QString::fromUtf8("關閉"), this)) {
    setWindowTitle(QString::fromUtf8("作業記錄檢視"));
    edit_->setReadOnly(true);
    edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    close_->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    for (QPushButton* button : {copy_, clear_, close_}) buttons->addWidget(button);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(edit_);
    layout->addLayout(buttons);
    setFixedSize(dialogUnits(*this, 316, 182));

    connect(copy_, &QPushButton::clicked, this, &CShowLogDialog::OnCopy);
    connect(clear_, &QPushButton::clicked, this, &CShowLogDialog::OnClear);
    // The close button and the window's close box only hide it: the text lives on.
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    setText(QString());
}

void CShowLogDialog::appendLine(const QString& line) {
    QString all = text_ + line;
    all.remove(QLatin1Char('\r'));
    QStringList lines = all.split(QLatin1Char('\n'));
    const qsizetype lineFeeds = lines.size() - 1;
    if (lineFeeds > kLineLimit) lines.erase(lines.begin(), lines.begin() + (lineFeeds - (kLineLimit - 1)));
    setText(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

void CShowLogDialog::OnClear() { setText(QString()); }

void CShowLogDialog::OnCopy() {
    edit_->selectAll();
    edit_->ensureCursorVisible();
    edit_->copy();
}

void CShowLogDialog::setText(const QString& text) {
    text_ = text;
    // The kept text ends with a line end; the view shows the lines without an empty last one,
    // scrolled to the newest.
    edit_->setPlainText(text_.endsWith(QLatin1Char('\n')) ? text_.chopped(1) : text_);
    edit_->verticalScrollBar()->setValue(edit_->verticalScrollBar()->maximum());
    clear_->setEnabled(!text_.isEmpty());
    update();
}

void LogWindowSink::appendLine(const std::string& line) {
    // Posted, never waited for; the call is dropped if the window is gone by then.
    QMetaObject::invokeMethod(
        window_, [window = window_, text = QString::fromStdString(line)] { window->appendLine(text); },
        Qt::QueuedConnection);
}

}  // namespace lumivane
