// The dialog of every question the agent asks the user: the site, shown prominently as the
// browser sent it, the question, what it concerns, and Allow / Deny (with "remember my answer"
// where the answer can be kept). Deny is the default button, so that a key meant for the page
// never allows anything.
#pragma once

#include <QDialog>

#include "shell/consent_texts.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace lumivane {

class ConsentDialog : public QDialog {
    Q_OBJECT

public:
    // How the dialog ended (QDialog::result): Allow, Deny, or closed without either (Esc, the
    // close box), which refuses this once.
    enum Result { dismissed = QDialog::Rejected, allowed = QDialog::Accepted, denied };

    explicit ConsentDialog(const desktop::QuestionTexts& texts, QWidget* parent = nullptr);

    // Whether the answer is to be kept: the box is there and checked, and a button answered.
    bool remember() const;

    QLabel& originLabel() { return *origin_; }
    QLabel& questionLabel() { return *question_; }
    QPlainTextEdit* detailView() { return detail_; }
    QCheckBox* rememberBox() { return remember_; }
    QPushButton& allowButton() { return *allow_; }
    QPushButton& denyButton() { return *deny_; }

private:
    QLabel* origin_;
    QLabel* question_;
    QPlainTextEdit* detail_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QPushButton* allow_;
    QPushButton* deny_;
};

}  // namespace lumivane
