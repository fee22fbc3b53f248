/*
 * Finds the program's and the user's folders and does the path arithmetic that goes with them. The
 * folder functions ask the environment first and fall back to the password database or a fixed
 * default, reading afresh on every call, so a changed variable shows at once. joinPath,
 * comparablePath and partsBelow work on text alone, while realPath and resolvedPath ask the file
 * system. partsBelow expects both its paths to be resolved already, since it compares them
 * character by character.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/files.h"

namespace lumivane {
namespace {

// A variable that is set but empty counts as unset, so the result is empty only when `fallback`
// is.
std::string envOr(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

}  // namespace

std::string programPath() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    // readlink writes no terminating null, so the length it returns bounds the text. A failure
    // gives an empty path.
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

std::string programFolder() {
    const std::string path = programPath();
    const auto slash = path.rfind('/');
    // A program directly under the root, such as "/agent", has its slash at 0, where substr would
    // give an empty folder; "/" is returned instead, as it is for an unknown path.
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string programName() {
    const std::string path = programPath();
    // With no slash, npos + 1 wraps to 0 and the whole text is the name.
    return path.substr(path.rfind('/') + 1);
}

std::string tempFolder() {
    std::string folder = envOr("TMPDIR", "/tmp");
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // The record belongs to the C library and a later call may overwrite it; the returned string
    // is a copy.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

namespace {

// The folder that `key` names in the text of a user-dirs.dirs file: lines such as
//     XDG_DOCUMENTS_DIR="$HOME/文件"
// whose value, in double quotes with backslash escapes, is "$HOME" or "$HOME/..." (under `home`)
// or an absolute path. Comments, other keys and any other value are passed over; the last
// line that names the key wins.
std::optional<std::string> userDirFromFile(std::string_view text, std::string_view key, const std::string& home) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The text moves on before any `continue` below, so a line passed over cannot be read
        // again and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto blank = [](std::string_view& s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        };
        blank(line);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        blank(line);
        // The equals sign must follow the key, apart from blanks, so a longer name that merely
        // begins with the key is not taken for it.
        if (!line.starts_with('=')) continue;
        line.remove_prefix(1);
        blank(line);
        if (!line.starts_with('"')) continue;
        line.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (size_t i = 0; i < line.size() && !closed; ++i) {
            if (line[i] == '"') {
                closed = true;
            } else {
                // The character after a backslash is taken as it is, so \" adds a quote to the
                // value instead of closing it.
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                value += line[i];
            }
        }
        if (!closed) continue;
        constexpr std::string_view kHome = "$HOME";
        // The name must end there: "$HOMEWORK/x" is passed over. With home "/home/u", "$HOME/Docs"
        // leaves the rest "/Docs" and gives "/home/u/Docs", while "$HOME/" leaves only slashes and
        // gives "/home/u" without a trailing one.
        if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
            const std::string_view rest = std::string_view(value).substr(kHome.size());
            found = rest.find_first_not_of('/') == std::string_view::npos ? home : joinPath(home, rest);
        } else if (value.starts_with('/')) {
            found = value;
        }
    }
    return found;
}

}  // namespace

std::string documentsFolder() {
    if (const char* documents = std::getenv("XDG_DOCUMENTS_DIR"); documents && *documents) return documents;
    const std::string home = homeFolder();
    const std::string config = envOr("XDG_CONFIG_HOME", joinPath(home, ".config"));
    if (const auto text = readWholeFile(joinPath(config, "user-dirs.dirs"))) {
        if (auto folder = userDirFromFile(*text, "XDG_DOCUMENTS_DIR", home)) return *folder;
    }
    return joinPath(home, "Documents");
}

std::string privateRuntimeFolder(std::string& problem) {
    const std::string runtime = envOr("XDG_RUNTIME_DIR", "");
    // An unset, relative or unsuitable runtime folder is no error; the cache folder is tried next
    // and only its failure sets `problem`.
    if (!runtime.empty() && runtime.front() == '/' && isPrivateFolder(runtime)) return runtime;
    // A relative XDG_CACHE_HOME is to be ignored, as the base directory rules say.
    const std::string cacheHome = envOr("XDG_CACHE_HOME", "");
    const std::string cache = !cacheHome.empty() && cacheHome.front() == '/' ? cacheHome : joinPath(homeFolder(), ".cache");
    const std::string folder = joinPath(cache, "lumivane");
    if (!isDirectory(folder) && !makeFolders(folder, 0700)) {
        problem = "cannot make " + folder + ": " + std::strerror(errno);
        return {};
    }
    // A folder that was already there was not made with mode 0700 here, so its privacy has to be
    // checked in either case.
    if (!isPrivateFolder(folder)) {
        problem = folder + " is not a private folder of this user (a folder of the user's own that others cannot write to)";
        return {};
    }
    return folder;
}

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // An empty folder also gets the slash, so joining "" and "a" gives "/a", an absolute path.
    if (out.empty() || out.back() != '/') out += '/';
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    out += name;
    return out;
}

std::string programFileName(std::string_view name) { return std::string(name); }

std::string comparablePath(std::string_view path) {
    // Works on the text alone: links are not followed and the path need not exist.
    return std::filesystem::path(path).lexically_normal().string();
}

std::string realPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it is released with free;
    // on failure it returns null, which becomes an empty string.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

std::string resolvedPath(const std::string& path) {
    if (path.empty()) return {};
    if (std::string real = realPath(path); !real.empty()) return real;
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a slash has an empty name here. Neither that nor a dot name can stand for a
    // file still to be made in the folder.
    if (name.empty() || name == "." || name == "..") return {};
    // The folder of "new.txt" is ".", that of "/new.txt" is "/", and that of "/a/new.txt" is "/a".
    const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string realFolder = realPath(folder);
    return realFolder.empty() ? std::string() : joinPath(realFolder, name);
}

std::string agentSettingsFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string base = config && config[0] == '/' ? std::string(config) : joinPath(homeFolder(), ".config");
    return joinPath(base, "lumivane");
}

std::optional<std::vector<std::string>> partsBelow(const std::string& path, const std::string& folder) {
    // Trailing slashes are dropped so that the boundary test below sees the separator at the start
    // of `rest`; the root keeps its only one.
    std::string prefix = folder;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    // For the folder "/srv/data", the path "/srv/data2" leaves "2" and is not inside. Under "/"
    // the prefix has already taken the separator, so "/srv" leaves "srv" and is accepted.
    if (!rest.empty() && rest.front() != '/' && prefix != "/") return std::nullopt;
    std::vector<std::string> parts;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        const size_t end = rest.find('/');
        if (!rest.empty()) parts.emplace_back(rest.substr(0, end));
        // The separator stays at the front for the next round to strip, so doubled or trailing
        // slashes add no empty part: "/a//b/" below "/" gives "a" and "b".
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return parts;
}

bool hasHiddenAttribute(const std::string&) { return false; }

}  // namespace lumivane
