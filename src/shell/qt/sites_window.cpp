/*
 * Shows the consent gate's site records as rows and lets the user forget one. refresh copies the
 * records from the gate and rebuilds the rows, each carrying its index into that copy, and
 * selected() goes back from a row to its record through the index. The copy and the rows must
 * therefore change together. A timer repeats refresh, but only between showEvent and hideEvent.
 */
#include "shell/qt/sites_window.h"

#include <optional>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "shell/consent_texts.h"

namespace lumivane {
namespace {

// The length is passed along, so a null byte inside the string does not cut it short.
QString text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

}  // namespace

// The gate is held by reference and must outlive the window.
SitesWindow::SitesWindow(ConsentGate& gate, bool traditionalChinese, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      gate_(gate),
      traditionalChinese_(traditionalChinese),
      list_(new QTreeWidget(this)) {
    const desktop::SitesWindowTexts& texts = desktop::sitesWindowTexts(traditionalChinese);
    setWindowTitle(QString::fromUtf8(texts.title));
    forget_ = new QPushButton(QString::fromUtf8(texts.forget), this);
    close_ = new QPushButton(QString::fromUtf8(texts.close), this);
    list_->setHeaderLabels({QString::fromUtf8(texts.originColumn), QString::fromUtf8(texts.answerColumn),
                            QString::fromUtf8(texts.sourceColumn)});
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Otherwise the last column would stretch too and share the spare width meant for the origins.
    list_->header()->setStretchLastSection(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(forget_);
    buttons->addWidget(close_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(buttons);
    resize(560, 320);

    close_->setDefault(true);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    connect(forget_, &QPushButton::clicked, this, &SitesWindow::forgetSelected);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &SitesWindow::updateButtons);
    connect(&timer_, &QTimer::timeout, this, &SitesWindow::refresh);
    refresh();
}

void SitesWindow::refresh() {
    std::vector<SiteRecord> records = gate_.sites();
    // An unchanged list is left alone, so a timer tick does not disturb the rows.
    if (records == records_ && list_->topLevelItemCount() == static_cast<int>(records_.size())) return;
    const SiteRecord* was = selected();
    // A copy, because selected() points into records_, which the next line replaces.
    const std::optional<SiteRecord> keep = was ? std::optional<SiteRecord>(*was) : std::nullopt;
    records_ = std::move(records);
    list_->clear();
    for (size_t i = 0; i < records_.size(); ++i) {
        const SiteRecord& record = records_[i];
        auto* item = new QTreeWidgetItem(list_, {text(record.origin), text(desktop::standingText(record.standing, traditionalChinese_)),
                                                 text(desktop::sourceText(record.source, traditionalChinese_))});
        // Set before the row is selected: setSelected triggers updateButtons, which finds the
        // record by this index. For the third row, i = 2 leads back to records_[2].
        item->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
        // Matched by origin and source but not by standing, so a row whose answer changed stays
        // selected.
        if (keep && record.origin == keep->origin && record.source == keep->source) item->setSelected(true);
    }
    list_->resizeColumnToContents(1);
    list_->resizeColumnToContents(2);
    updateButtons();
}

const SiteRecord* SitesWindow::selected() const {
    const QList<QTreeWidgetItem*> items = list_->selectedItems();
    if (items.isEmpty()) return nullptr;
    const auto index = items.first()->data(0, Qt::UserRole).toULongLong();
    return index < records_.size() ? &records_[index] : nullptr;
}

void SitesWindow::updateButtons() {
    const SiteRecord* record = selected();
    forget_->setEnabled(record && record->source != SiteSource::installation);
}

void SitesWindow::forgetSelected() {
    const SiteRecord* record = selected();
    // Checked here as well as in updateButtons, since this method is public and can be called
    // without the button.
    if (!record || record->source == SiteSource::installation) return;
    gate_.forget(record->origin);
    // Replaces records_, so the record pointer must not be used after this.
    refresh();
}

void SitesWindow::showEvent(QShowEvent* event) {
    // The timer stands still while the window is hidden, so the list is brought up to date before
    // the first tick.
    refresh();
    timer_.start(kRefreshInterval);
    QDialog::showEvent(event);
}

void SitesWindow::hideEvent(QHideEvent* event) {
    timer_.stop();
    QDialog::hideEvent(event);
}

}  // namespace lumivane
