// The activity-log window: a modeless window, hidden until the tray menu shows it, that keeps the
// most recent lines of the log and the traffic dumps.
#pragma once

#include <QDialog>
#include <QString>

#include "shell/logger.h"

class QPlainTextEdit;
class QPushButton;

namespace lumivane {

class CShowLogDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kLineLimit = 100;

    explicit CShowLogDialog(QWidget* parent = nullptr);

    // Adds one finished line (or a block of several) and trims to the last 100 lines before it:
    // once full the window holds 100 or 101 lines. User-interface thread only.
    void appendLine(const QString& line);
    void OnClear();
    // Selects the whole text and copies it to the clipboard.
    void OnCopy();

    // The text as kept: every line followed by a line feed.
    const QString& text() const { return text_; }
    QPlainTextEdit& edit() { return *edit_; }
    QPushButton& clearButton() { return *clear_; }

private:
    void setText(const QString& text);

    QString text_;
    QPlainTextEdit* edit_;
    QPushButton* copy_;
    QPushButton* clear_;
    QPushButton* close_;
};

// Hands lines of any thread to the window through its event queue: a worker never waits for the
// user-interface thread. The window must outlive every logger that uses the sink.
class LogWindowSink : public LogSink {
public:
    explicit LogWindowSink(CShowLogDialog& window) : window_(&window) {}
    void appendLine(const std::string& line) override;

private:
    CShowLogDialog* window_;
};

}  // namespace lumivane
