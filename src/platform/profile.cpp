#include "platform/profile.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "common/numbers.h"
#include "common/text.h"
#include "platform/files.h"

namespace lumivane {
namespace {

std::mutex& profileMutex() {
    static std::mutex m;
    return m;
}

std::string_view trim(std::string_view s) { return trimmed(s, " \t\r\n"); }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The name of a section header line, or nullopt for other lines.
std::optional<std::string_view> sectionName(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    const auto close = line.find(']');
    return trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
}

// Key and raw value of a "key=value" line.
std::optional<std::pair<std::string_view, std::string_view>> keyValue(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{trim(line.substr(0, eq)), line.substr(eq + 1)};
}

std::optional<std::string> findValue(std::string_view text, std::string_view section, std::string_view key) {
    bool inSection = false;
    for (const auto line : splitLines(text)) {
        if (const auto name = sectionName(line)) {
            inSection = equalsIgnoreCase(*name, section);
        } else if (inSection) {
            const auto kv = keyValue(line);
            if (kv && equalsIgnoreCase(kv->first, key)) return std::string(kv->second);
        }
    }
    return std::nullopt;
}

std::string unquote(std::string_view value) {
    value = trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

// Cuts UTF-8 text to at most `units` UTF-16 units, never inside a character.
std::string cutToUtf16Units(const std::string& text, size_t units) {
    size_t used = 0;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const size_t cost = length == 4 ? 2 : 1;
        if (used + cost > units) return text.substr(0, i);
        used += cost;
        i += length;
    }
    return text;
}

}  // namespace

ProfileSnapshot::ProfileSnapshot(const std::string& path) {
    std::lock_guard lock(profileMutex());
    text_ = readWholeFile(path);
}

std::string ProfileSnapshot::getString(std::string_view section, std::string_view key,
                                       std::string_view defaultValue, size_t bufferChars) const {
    std::optional<std::string> raw;
    if (text_) raw = findValue(*text_, section, key);
    const std::string value = raw ? unquote(*raw) : std::string(defaultValue);
    return bufferChars == 0 ? std::string() : cutToUtf16Units(value, bufferChars - 1);
}

int ProfileSnapshot::getInt(std::string_view section, std::string_view key, int defaultValue) const {
    const std::optional<std::string> raw = text_ ? findValue(*text_, section, key) : std::nullopt;
    if (!raw) return defaultValue;
    return readSaturatedInt32(unquote(*raw), IntegerForm::digits);
}

std::string getProfileString(const std::string& path, std::string_view section, std::string_view key,
                             std::string_view defaultValue, size_t bufferChars) {
    return ProfileSnapshot(path).getString(section, key, defaultValue, bufferChars);
}

int getProfileInt(const std::string& path, std::string_view section, std::string_view key, int defaultValue) {
    return ProfileSnapshot(path).getInt(section, key, defaultValue);
}

bool writeProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
    return writeProfileStrings(path, {ProfileValue{std::string(section), std::string(key), std::string(value)}});
}

namespace {

// Sets one key in the file's lines (without their line feeds), as one write of the key does.
void setKey(std::vector<std::string>& lines, bool crlf, const ProfileValue& value) {
    const std::string_view section = value.section;
    const std::string_view key = value.key;
    const std::string newLine = value.key + "=" + value.value;
    // A write drops one empty line at the end of the file.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();

    // Find the section and, inside it, the key or the last key line.
    std::optional<size_t> sectionLine, keyLine, lastInSection;
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (const auto name = sectionName(lines[i])) {
            if (inSection) break;
            inSection = equalsIgnoreCase(*name, section);
            if (inSection) sectionLine = lastInSection = i;
        } else if (inSection) {
            const auto kv = keyValue(lines[i]);
            if (kv && equalsIgnoreCase(kv->first, key)) {
                keyLine = i;
                break;
            }
            if (!trim(lines[i]).empty()) lastInSection = i;
        }
    }
    const std::string stored = crlf ? newLine + "\r" : newLine;
    if (keyLine) {
        lines[*keyLine] = stored;
    } else if (sectionLine) {
        lines.insert(lines.begin() + static_cast<long>(*lastInSection) + 1, stored);
    } else {
        const std::string header = "[" + std::string(section) + "]";
        lines.push_back(crlf ? header + "\r" : header);
        lines.push_back(stored);
    }
}

}  // namespace

bool writeProfileStrings(const std::string& path, const std::vector<ProfileValue>& values) {
    std::lock_guard lock(profileMutex());
    const std::optional<std::string> existing = readWholeFile(path);
    // A file that is there but cannot be read, or is read-only, is kept as it is: replacing it
    // would lose what it holds, or what its owner chose to keep.
    if (fileExists(path) && (!existing || ::access(path.c_str(), W_OK) != 0)) return false;
    const std::string text = existing.value_or("");

    std::vector<std::string> lines;
    for (const auto line : splitLines(text)) lines.emplace_back(line);
    // The file's line ends are kept: CR LF when it has one anywhere. Every line written is
    // followed by a line feed, so after the first key a CR LF shows as a line ending in CR.
    bool crlf = text.find("\r\n") != std::string::npos;
    for (const auto& value : values) {
        setKey(lines, crlf, value);
        crlf = std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return !line.empty() && line.back() == '\r'; });
    }
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    return writeFileAtomically(path, out, modeToKeep(path, 0644));
}

}  // namespace lumivane
