// The user's remembered answers about sites: which page origins may use the agent and which may
// not. One file per user, outside the program folder (sites.ini in the agent's settings folder),
// read again whenever it changed on disk, so that lumivane-admin and the agent see each other's
// changes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace lumivane {

enum class SiteStanding : uint8_t { unknown, allowed, denied };

// An origin as browsers serialise it, "scheme://host" with an optional ":port": a lower-case
// scheme, then letters, digits and the characters of host names, IPv6 literals and ports. Only
// such an origin is remembered or named in install.ini ("null" is none).
bool isWellFormedOrigin(std::string_view origin);

// "allow", "deny" or "unknown".
std::string_view standingName(SiteStanding standing);

struct SiteEntry {
    std::string origin;
    SiteStanding standing = SiteStanding::unknown;
    bool operator==(const SiteEntry&) const = default;
};

class SiteList {
public:
    // The list kept in `path`; the file and its folder are made at the first change.
    explicit SiteList(std::string path);

    // sites.ini in the user's settings folder.
    static std::string userFile();

    const std::string& path() const { return path_; }

    SiteStanding standing(std::string_view origin);
    // Remembers `standing` for a well-formed origin (unknown: forgets it) and writes the file
    // at once; false when the origin is not well-formed or the file cannot be written.
    bool set(std::string_view origin, SiteStanding standing);
    // Every remembered origin, in the file's order.
    std::vector<SiteEntry> entries();

private:
    // Reads the file again when it changed since the last read; under mutex_.
    void refresh();

    std::string path_;
    std::mutex mutex_;
    std::optional<std::optional<FileIdentity>> read_;  // the file's identity at the last read (inner nullopt: none was there)
    std::vector<SiteEntry> entries_;
};

// The lines of a sites.ini file, and the file made of entries.
std::vector<SiteEntry> parseSiteList(std::string_view text);
std::string formatSiteList(const std::vector<SiteEntry>& entries);

}  // namespace lumivane
