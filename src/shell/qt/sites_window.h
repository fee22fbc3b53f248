// The Sites window of the tray menu: every origin with an answer (from the installation, the
// user's remembered answers, this run) and forgetting the selected one. The installation's
// approvals cannot be forgotten here. While shown, it reads the list again every few seconds,
// since questions answered meanwhile and lumivane-admin change it.
#pragma once

#include <vector>

#include <QDialog>
#include <QTimer>

#include "sessions/consent_gate.h"

class QPushButton;
class QTreeWidget;

namespace lumivane {

class SitesWindow : public QDialog {
    Q_OBJECT

public:
    static constexpr int kRefreshInterval = 2000;  // milliseconds

    SitesWindow(ConsentGate& gate, bool traditionalChinese, QWidget* parent = nullptr);

    // Reads the list again; the selected origin stays selected.
    void refresh();
    // Forgets the selected origin.
    void forgetSelected();

    QTreeWidget& list() { return *list_; }
    QPushButton& forgetButton() { return *forget_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The record of the selected row, or null.
    const SiteRecord* selected() const;
    void updateButtons();

    ConsentGate& gate_;
    bool traditionalChinese_;
    std::vector<SiteRecord> records_;
    QTreeWidget* list_;
    QPushButton* forget_;
    QPushButton* close_;
    QTimer timer_;
};

}  // namespace lumivane
