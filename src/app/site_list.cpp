/*
 * Turns the text of a sites list into entries and back, and answers lookups from a copy held in
 * memory. Lookups and changes take the mutex and call refresh, which parses the file again only
 * when its identity differs from the last one seen. A change is built on a copy of the entries,
 * written out whole, and becomes the list in memory only after the write succeeded. The same
 * origin check guards the parser and the changes, so what a change writes can be parsed back.
 */
#include "app/site_list.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/paths.h"

namespace lumivane {
namespace {

constexpr std::string_view kHeader =
    "; Sites that the user answered for the Lumivane agent: origin=allow or origin=deny.\n[Sites]\n";

bool isSchemeChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == ':' || c == '[' || c == ']';
}

// Dropping a final carriage return lets a file with CRLF line ends parse like one with LF.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool isWellFormedOrigin(std::string_view origin) {
    const size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos || scheme == 0 || origin.size() > 255) return false;
    if (origin[0] < 'a' || origin[0] > 'z') return false;
    for (const char c : origin.substr(0, scheme)) {
        if (!isSchemeChar(c)) return false;
    }
    const std::string_view host = origin.substr(scheme + 3);
    if (host.empty()) return false;
    for (const char c : host) {
        if (!isHostChar(c)) return false;
    }
    return true;
}

std::string_view standingName(SiteStanding standing) {
    switch (standing) {
        case SiteStanding::allowed: return "allow";
        case SiteStanding::denied: return "deny";
        case SiteStanding::unknown: break;
    }
    return "unknown";
}

std::vector<SiteEntry> parseSiteList(std::string_view text) {
    std::vector<SiteEntry> entries;
    bool inSites = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            // The name must match exactly; entries under another heading, or before the first one,
            // are skipped.
            inSites = line == "[Sites]";
            continue;
        }
        const size_t equals = line.rfind('=');
        if (!inSites || equals == std::string_view::npos) continue;
        const std::string_view origin = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        const SiteStanding standing = value == "allow"  ? SiteStanding::allowed
                                      : value == "deny" ? SiteStanding::denied
                                                        : SiteStanding::unknown;
        if (standing == SiteStanding::unknown || !isWellFormedOrigin(origin)) continue;
        // A later line of the same origin wins, as a rewrite of the file would keep it.
        std::erase_if(entries, [&](const SiteEntry& e) { return e.origin == origin; });
        entries.push_back({std::string(origin), standing});
    }
    return entries;
}

std::string formatSiteList(const std::vector<SiteEntry>& entries) {
    std::string text(kHeader);
    for (const SiteEntry& entry : entries) {
        text += entry.origin;
        text += '=';
        text += standingName(entry.standing);
        text += '\n';
    }
    return text;
}

SiteList::SiteList(std::string path) : path_(std::move(path)) {}

std::string SiteList::userFile() { return joinPath(agentSettingsFolder(), "sites.ini"); }

void SiteList::refresh() {
    const std::optional<FileIdentity> now = fileIdentity(path_);
    // An absent file is a remembered state too: read_ then holds an inner nullopt, equal to `now`
    // while the file stays absent. An empty outer optional forces the first read.
    if (read_ && *read_ == now) return;
    const std::optional<std::string> text = now ? readWholeFile(path_) : std::nullopt;
    entries_ = text ? parseSiteList(*text) : std::vector<SiteEntry>{};
    // This identity was taken before the text was read, so a file replaced in between differs at
    // the next call and is read again.
    read_ = now;
}

SiteStanding SiteList::standing(std::string_view origin) {
    std::lock_guard lock(mutex_);
    refresh();
    for (const SiteEntry& entry : entries_) {
        if (entry.origin == origin) return entry.standing;
    }
    return SiteStanding::unknown;
}

bool SiteList::set(std::string_view origin, SiteStanding standing) {
    if (!isWellFormedOrigin(origin)) return false;
    std::lock_guard lock(mutex_);
    // Starting from the file's present content keeps the answers another process wrote since the
    // last read.
    refresh();
    std::vector<SiteEntry> entries = entries_;
    std::erase_if(entries, [&](const SiteEntry& e) { return e.origin == origin; });
    // Erasing and appending moves a changed origin to the end; unknown stops after the erase,
    // which forgets it.
    if (standing != SiteStanding::unknown) entries.push_back({std::string(origin), standing});
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    if (!folder.empty() && !isDirectory(folder) && !makeFolders(folder, 0700)) return false;
    if (!writeFileAtomically(path_, formatSiteList(entries), 0600)) return false;
    entries_ = std::move(entries);
    read_ = fileIdentity(path_);
    return true;
}

std::vector<SiteEntry> SiteList::entries() {
    std::lock_guard lock(mutex_);
    refresh();
    return entries_;
}

}  // namespace lumivane
