#include "shell/qt/show_log_dialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "shell/desktop_texts.h"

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
      copy_(new QPushButton(QString::fromUtf8(desktop::kLogCopy), this)),
      clear_(new QPushButton(QString::fromUtf8(desktop::kLogClear), this)),
      close_(new QPushButton(QString::fromUtf8(desktop::kLogClose), this)) {
    setWindowTitle(QString::fromUtf8(desktop::kLogTitle));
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
    refresh();
}

void CShowLogDialog::keep(const QString& line) {
    // The old text ends with a line end, so the new line starts a line of its own; a block of
    // several lines counts each of them.
    QString block = line;
    block.remove(QLatin1Char('\r'));
    const std::lock_guard lock(linesMutex_);
    for (const QStringView piece : QStringView(block).split(QLatin1Char('\n'))) lines_.emplace_back(piece.toString());
    const auto lineFeeds = static_cast<qsizetype>(lines_.size()) - 1;
    if (lineFeeds > kLineLimit) lines_.erase(lines_.begin(), lines_.begin() + (lineFeeds - (kLineLimit - 1)));
}

void CShowLogDialog::appendLine(const QString& line) {
    keep(line);
    refresh();
}

void CShowLogDialog::postLine(const QString& line) {
    keep(line);
    // One redraw waits in the event queue at a time; it shows every line kept until it runs.
    if (refreshPosted_.exchange(true)) return;
    QMetaObject::invokeMethod(this, &CShowLogDialog::refresh, Qt::QueuedConnection);
}

void CShowLogDialog::OnClear() {
    {
        const std::lock_guard lock(linesMutex_);
        lines_.clear();
    }
    refresh();
}

void CShowLogDialog::OnCopy() {
    edit_->selectAll();
    edit_->ensureCursorVisible();
    edit_->copy();
}

void CShowLogDialog::refresh() {
    // Cleared before the lines are read: a line kept after this reading posts a redraw of its own.
    refreshPosted_ = false;
    QString text;
    {
        const std::lock_guard lock(linesMutex_);
        for (const QString& kept : lines_) text += kept + QLatin1Char('\n');
    }
    text_ = text;
    // The view shows the lines without an empty last one, scrolled to the newest.
    edit_->setPlainText(text_.endsWith(QLatin1Char('\n')) ? text_.chopped(1) : text_);
    edit_->verticalScrollBar()->setValue(edit_->verticalScrollBar()->maximum());
    clear_->setEnabled(!text_.isEmpty());
    update();
}

void LogWindowSink::appendLine(const std::string& line) { window_->postLine(QString::fromStdString(line)); }

}  // namespace lumivane
