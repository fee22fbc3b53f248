#include "app/logger.h"

#include <cstdio>

#include "common/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace lumivane {
namespace {

constexpr uint64_t kRollOverSize = 0xA14000;  // 10,567,680 bytes
constexpr size_t kTextValueLimit = 1000;
constexpr int kMaxSequenceProbe = 199;

std::string decodedOrNothing(std::string_view narrow) {
    return isValidUtf8(narrow) ? std::string(narrow) : std::string();
}

}  // namespace

std::string formatTimeStamp(const LocalTime& t) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "[%04d/%02d/%02d %02d:%02d:%02d.%03d]", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return buffer;
}

AppLogger::AppLogger(Clock clock) : clock_(std::move(clock)) {}

std::string AppLogger::timeStamp() const { return formatTimeStamp(clock_()); }

void AppLogger::enableFileLogging(const std::string& tempFolder, const std::string& baseName) {
    // The name becomes part of a file name: one that could leave the folder or end the name
    // early (a NUL) is never used. The settings say so in the log when they replace it.
    baseName_ = isFileNamePart(baseName) ? baseName : std::string(kDefaultLogBaseName);
    const std::string folder = tempFolder + "vesk_Lumivane";
    if (isPrivateFolder(folder)) {
        logDirectory_ = folder;
        findLogSequence();
    } else if (isDirectory(folder)) {
        // Another user could read or plant files there; say why nothing is written.
        std::fprintf(stderr, "log folder %s is not a private folder of this user; file logging stays off\n",
                     folder.c_str());
    }
}

std::string AppLogger::logFileName(const LocalTime& t, int32_t sequence) const {
    char tail[64];
    std::snprintf(tail, sizeof tail, ".log.%04d%02d%02d-%03d", t.year, t.month, t.day, sequence);
    return logDirectory_ + "/" + baseName_ + tail;
}

void AppLogger::findLogSequence() {
    if (logDirectory_.empty()) return;
    const LocalTime today = clock_();
    for (int i = 1; i <= kMaxSequenceProbe; ++i) {
        if (!fileExists(logFileName(today, i))) {
            logSequence_ = i > 1 ? i - 1 : 1;
            return;
        }
    }
}

void AppLogger::writeLogLine(const std::string& line) {
    if (logDirectory_.empty() || line.empty()) return;
    const LocalTime now = clock_();
    std::lock_guard lock(fileMutex_);
    // The folder was private at start; it may have been removed since (a cleaner of the
    // temporary folder) and made again by anybody.
    if (!isPrivateFolder(logDirectory_)) return;
    const std::string name = logFileName(now, logSequence_);
    std::string record = line;
    record += '\n';
    // A short write (a full disk) loses this line; what was written of it is taken back, so
    // that the next line does not continue half a line. The agent keeps serving.
    const auto size = appendToOwnFile(name, record);
    if (size && *size > kRollOverSize) ++logSequence_;
}

void AppLogger::writeBlock(const std::string& block) {
    if (LogSink* sink = sink_.load()) sink->appendLine(block);
    writeLogLine(block);
}

void AppLogger::emit(std::string_view level, std::string_view message, std::string_view value) {
    std::string line = timeStamp();
    line += ' ';
    line += level;
    line += " - ";
    // Messages are the agent's own texts, but some carry a path, a setting or a component's
    // message inside them: escaping leaves the agent's texts as they are and makes the rest visible.
    line += escapedForLog(decodedOrNothing(message));
    line += value;
    writeBlock(line);
}

void AppLogger::logDebug(std::string_view message) { emit("DEBUG", message, {}); }

// The cut counts the value's own bytes: at most 1,000 of them are shown, each as itself, as its
// byte-wise character (3 bytes) or as its escape (4 bytes), so a shown value stays within 4,000
// bytes whatever it holds.
std::string AppLogger::textValue(std::string_view text) {
    std::string value = " = ";
    if (text.size() < kTextValueLimit) {
        value += escapedForLog(decodedOrNothing(text));
    } else {
        value += escapedForLog(byteWiseText(text.substr(0, kTextValueLimit)));
        value += " ... length=" + std::to_string(text.size()) + " bytes";
    }
    return value;
}

void AppLogger::logDebugText(std::string_view message, std::string_view text) {
    emit("DEBUG", message, textValue(text));
}

void AppLogger::logErrorText(std::string_view message, std::string_view text) {
    const std::string value = textValue(text);
    emit("ERROR", message, value);
    const std::string shown = escapedForLog(decodedOrNothing(message)) + value;
    std::fprintf(stderr, "ERROR - %s\n", shown.c_str());
}

void AppLogger::logDebugInt(std::string_view message, int32_t value) {
    emit("DEBUG", message, " = (int)" + std::to_string(value));
}

void AppLogger::logDebugDword(std::string_view message, uint32_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, " = (DWORD)0x%08x", value);
    emit("DEBUG", message, buffer);
}

void AppLogger::logError(std::string_view message) {
    emit("ERROR", message, {});
    // Errors of the start come before the log window and the log file exist; standard error is
    // where a headless run or a desktop session's journal keeps them. It may be a terminal: the
    // message's control bytes are escaped there too.
    std::fprintf(stderr, "ERROR - %s\n", escapedForLog(message).c_str());
}

void AppLogger::logErrorDword(std::string_view message, uint32_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, " = (DWORD)0x%08x", value);
    emit("ERROR", message, buffer);
}

}  // namespace lumivane
