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

// The installation name the log files take when setting.ini gives no usable one.
inline constexpr std::string_view kDefaultLogBaseName = "Basic";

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
    // user, then finds the sequence to continue. `baseName` is the installation name; one that
    // isFileNamePart refuses is replaced by "Basic".
    void enableFileLogging(const std::string& tempFolder, const std::string& baseName);
    void findLogSequence();
    void setSink(LogSink* sink) { sink_.store(sink); }

    // Every line that these make is one line: the message and `text` reach the line, the window
    // and standard error with their control characters escaped (escapedForLog). `text` is cut
    // after its first 1,000 bytes; text that is not valid UTF-8 is left out when shorter, shown
    // byte-wise when cut.
    void logDebug(std::string_view message);
    void logDebugText(std::string_view message, std::string_view text);
    void logDebugInt(std::string_view message, int32_t value);
    void logDebugDword(std::string_view message, uint32_t value);
    void logError(std::string_view message);
    void logErrorText(std::string_view message, std::string_view text);
    void logErrorDword(std::string_view message, uint32_t value);

    // Appends one finished line (or block) to the current log file. The caller has escaped every
    // outside value in it (escapedForLog): its line ends are the block's own.
    void writeLogLine(const std::string& line);
    // Hands a finished block to the window and the file, as the traffic log does; the same rule.
    void writeBlock(const std::string& block);

    const std::string& logDirectory() const { return logDirectory_; }
    int32_t logSequence() const { return logSequence_; }
    std::string logFileName(const LocalTime& t, int32_t sequence) const;

    std::string timeStamp() const;

private:
    void emit(std::string_view level, std::string_view message, std::string_view value);
    static std::string textValue(std::string_view text);

    Clock clock_;
    std::string logDirectory_;
    std::string baseName_ = "Basic";
    int32_t logSequence_ = 0;
    std::atomic<LogSink*> sink_{nullptr};
    std::mutex fileMutex_;
};

std::string formatTimeStamp(const LocalTime& t);

}  // namespace lumivane
