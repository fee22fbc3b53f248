// The activity-log window: a modeless window, hidden until the tray menu shows it, that keeps the
// most recent lines of the log and the traffic dumps.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include <QDialog>
#include <QString>

#include "app/logger.h"

class QPlainTextEdit;
class QPushButton;

namespace lumivane {

class CShowLogDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kLineLimit = 100;

    explicit CShowLogDialog(QWidget* parent = nullptr);

    // Adds one finished line (or a block of several) and trims to the last 100 lines before it:
    // once full the window holds 100 or 101 lines. Shows the result at once. User-interface
    // thread only.
    void appendLine(const QString& line);
    // The same from any thread: the lines are kept at once, under the same rule, and shown by the
    // user-interface thread when it next runs its events. However many lines arrive before then,
    // the window keeps at most 101 of them and shows them in one redraw.
    void postLine(const QString& line);
    void OnClear();
    // Selects the whole text and copies it to the clipboard.
    void OnCopy();

    // The text as shown: every line followed by a line feed.
    const QString& text() const { return text_; }
    QPlainTextEdit& edit() { return *edit_; }
    QPushButton& clearButton() { return *clear_; }

private:
    void keep(const QString& line);
    // Shows the kept lines.
    void refresh();

    // The kept lines, shared with the threads that post lines.
    std::mutex linesMutex_;
    std::deque<QString> lines_;
    std::atomic<bool> refreshPosted_{false};

    QString text_;
    QPlainTextEdit* edit_;
    QPushButton* copy_;
    QPushButton* clear_;
    QPushButton* close_;
};

// Hands lines of any thread to the window: a worker never waits for the user-interface thread.
// The window must outlive every logger that uses the sink.
class LogWindowSink : public LogSink {
public:
    explicit LogWindowSink(CShowLogDialog& window) : window_(&window) {}
    void appendLine(const std::string& line) override;

private:
    CShowLogDialog* window_;
};

}  // namespace lumivane
