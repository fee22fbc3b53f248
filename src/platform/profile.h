// INI profile files with the semantics the settings rely on: sections and keys are found
// without regard to ASCII letter case, values are trimmed of blanks and of one pair of
// enclosing quotes, and a write changes one key while keeping the rest of the file. Writes
// replace the file atomically. All operations are safe from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

// One read of a profile file, for several lookups with the same rules as getProfileString.
class ProfileSnapshot {
public:
    explicit ProfileSnapshot(const std::string& path);
    // The key's value cut to `bufferChars` - 1 UTF-16 units, or `defaultValue` when missing.
    std::string getString(std::string_view section, std::string_view key, std::string_view defaultValue,
                          size_t bufferChars = 100) const;
    // As getProfileInt.
    int getInt(std::string_view section, std::string_view key, int defaultValue) const;

private:
    std::optional<std::string> text_;
};

// The key's value, cut to `bufferChars` - 1 UTF-16 units, or `defaultValue` when the file,
// the section or the key is missing.
std::string getProfileString(const std::string& path, std::string_view section, std::string_view key,
                             std::string_view defaultValue, size_t bufferChars = 100);

// The key's value read as a decimal integer: leading digits count, a value without digits or a
// negative one gives 0; `defaultValue` when the key is missing.
int getProfileInt(const std::string& path, std::string_view section, std::string_view key, int defaultValue);

// Sets the key, creating the section and the file as needed. False when the file cannot be written.
bool writeProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);

// One key to set.
struct ProfileValue {
    std::string section;
    std::string key;
    std::string value;
};

// Sets the keys in their order, in one replacement of the file: the file ends as writeProfileString
// of each, one after the other, leaves it, but is written once. False when it cannot be written.
bool writeProfileStrings(const std::string& path, const std::vector<ProfileValue>& values);

}  // namespace lumivane
