#include "shell/qt/consent_dialog.h"

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace lumivane {
namespace {

QString text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// A label that shows its text as it is: no markup, no mnemonic, wrapped.
QLabel* plainLabel(const std::string& utf8, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text(utf8));
    return label;
}

}  // namespace

ConsentDialog::ConsentDialog(const desktop::QuestionTexts& texts, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint),
      origin_(plainLabel(texts.origin, this)),
      question_(plainLabel(texts.question, this)),
      allow_(new QPushButton(text(texts.allow), this)),
      deny_(new QPushButton(text(texts.deny), this)) {
    setWindowTitle(text(texts.title));
    // The site first and largest, with the question's icon: whoever answers sees whom.
    QFont large = origin_->font();
    large.setBold(true);
    large.setPointSizeF(large.pointSizeF() * 1.4);
    origin_->setFont(large);
    origin_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
    auto* head = new QHBoxLayout;
    head->addWidget(icon, 0, Qt::AlignTop);
    head->addWidget(origin_, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(head);
    layout->addWidget(question_);
    if (!texts.detail.empty()) {
        layout->addWidget(plainLabel(texts.detailLabel, this));
        // A path or a text of any length, wrapped anywhere and scrolled, never widening the dialog.
        detail_ = new QPlainTextEdit(text(texts.detail), this);
        detail_->setReadOnly(true);
        detail_->setTabChangesFocus(true);
        detail_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        detail_->setFixedHeight(detail_->fontMetrics().lineSpacing() * 5);
        layout->addWidget(detail_);
    }
    if (!texts.note.empty()) layout->addWidget(plainLabel(texts.note, this));
    if (!texts.remember.empty()) {
        remember_ = new QCheckBox(text(texts.remember), this);
        remember_->setChecked(true);
        layout->addWidget(remember_);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(allow_);
    buttons->addWidget(deny_);
    layout->addLayout(buttons);

    // The keys: Enter and Space on the focused Deny refuse; Shift+Tab reaches Allow, then the box.
    allow_->setAutoDefault(false);
    deny_->setDefault(true);
    if (remember_) setTabOrder(remember_, allow_);
    setTabOrder(allow_, deny_);
    deny_->setFocus();
    connect(allow_, &QPushButton::clicked, this, [this] { done(allowed); });
    connect(deny_, &QPushButton::clicked, this, [this] { done(denied); });
    setMinimumWidth(420);
    setMaximumWidth(640);
}

bool ConsentDialog::remember() const { return remember_ && remember_->isChecked() && result() != dismissed; }

}  // namespace lumivane
