// The agent's log: one line per event, with a time stamp and a level, shown in the log window
// (when one is attached) and appended to the day's log file (when file logging is on).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace lumivane {

// Where finished lines go besides the file: the log window. Called from any thread; an
// implementation must not block on the user-interface thread.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void appendLine(const std::string& line) = 0;
};

class AppLogger {
public:
    using Clock = std::function<LocalTime()>;

    explicit AppLogger(Clock clock = localTime);

    // Turns file logging on when "vesk_Lumivane" in `tempFolder` is a private folder of this
    // user, then finds the sequence to continue. `baseName` is the installation name.
    void enableFileLogging(const std::string& tempFolder, const std::string& baseName);
    void findLogSequence();
    void setSink(LogSink* sink) { sink_.store(sink); }

    void logDebug(std::string_view message);
    void logDebugText(std::string_view message, std::string_view text);
    void logDebugInt(std::string_view message, int32_t value);
    void logDebugDword(std::string_view message, uint32_t value);
    void logError(std::string_view message);
    void logErrorDword(std::string_view message, uint32_t value);

    // Appends one finished line (or block) to the current log file.
    void writeLogLine(const std::string& line);
    // Hands a finished block to the window and the file, as the traffic log does.
    void writeBlock(const std::string& block);

    const std::string& logDirectory() const { return logDirectory_; }
    int32_t logSequence() const { return logSequence_; }
    std::string logFileName(const LocalTime& t, int32_t sequence) const;

    std::string timeStamp() const;

private:
    void emit(std::string_view level, std::string_view message, std::string_view value);

    Clock clock_;
    std::string logDirectory_;
    std::string baseName_ = "Basic";
    int32_t logSequence_ = 0;
    std::atomic<LogSink*> sink_{nullptr};
    std::mutex fileMutex_;
};

std::string formatTimeStamp(const LocalTime& t);

}  // namespace lumivane
