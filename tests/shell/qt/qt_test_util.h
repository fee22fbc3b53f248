// Helpers of the desktop shell's tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace lumivane::test {

// Runs the event loop until `condition` holds or 10 seconds pass; returns the condition.
inline bool processUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// The lines of a text in which every line ends with a line feed.
inline QStringList linesOf(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace lumivane::test
