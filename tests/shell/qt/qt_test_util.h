// Helpers of the desktop shell's tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include "support/eventually.h"

namespace lumivane::test {

// Runs the event loop until `condition` holds or 10 seconds pass; returns the condition.
inline bool processUntil(const std::function<bool()>& condition) {
    return eventually(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return condition();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
}

// The lines of a text in which every line ends with a line feed.
inline QStringList linesOf(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace lumivane::test
