/*
 * Answers where the running program, the user's folders and the temporary folder are, and brings
 * paths into forms that can be resolved, compared, joined or split. Paths are narrow strings at
 * the interface and become wide only around a system call. Some functions ask the system and
 * report failure as an empty string or a fallback; others, such as partsBelow, work on the text
 * alone. No state is kept between calls.
 */
#include "platform/paths.h"

#include <windows.h>
#include <shlobj.h>

#include <filesystem>

#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace lumivane {
namespace {

using windows::narrow;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// A shell folder (CSIDL_*), its current value; empty when the shell cannot say.
std::string shellFolder(int csidl) {
    wchar_t buffer[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
    return narrow(buffer);
}

}  // namespace

std::string programPath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit is cut and the buffer's full size returned, so only a smaller
        // count proves it whole. With 300 characters, the first call answers 260, the buffer
        // doubles to 520 and the second answers 300.
        const DWORD chars = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (chars == 0) return {};
        if (chars < buffer.size()) return narrow(std::wstring_view(buffer.data(), chars));
        buffer.resize(buffer.size() * 2);
    }
}

std::string programFolder() {
    const std::string path = programPath();
    const size_t slash = lastSeparator(path);
    // When programPath fails its empty result has no separator either, so the answer is the
    // current folder.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string programName() {
    const std::string path = programPath();
    const size_t slash = lastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string tempFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD chars = GetTempPathW(MAX_PATH + 1, buffer);
    std::string folder = chars ? narrow(std::wstring_view(buffer, chars)) : std::string("C:\\Windows\\Temp");
    // The system's answer ends in a backslash but the fallback does not; with this, a caller can
    // append a file name directly.
    if (!isSeparator(folder.back())) folder += '\\';
    return folder;
}

std::string homeFolder() { return shellFolder(CSIDL_PROFILE); }

std::string documentsFolder() { return shellFolder(CSIDL_PERSONAL); }

// The path the system resolves the file or folder to (links and junctions followed), in its
// drive-letter form without the "\\?\" prefix; a network path keeps its "\\server" form.
std::string realPath(const std::string& path) {
    // Access 0 asks for no reading or writing, just enough to query the name.
    // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened.
    const windows::UniqueHandle file(CreateFileW(windows::widen(path).c_str(), 0,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return {};
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD chars = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (chars == 0) return {};
        if (chars < buffer.size()) {
            buffer.resize(chars);
            break;
        }
        // Here a short buffer makes the call return the size it needs, unlike GetModuleFileNameW;
        // the loop repeats because the name can change between calls.
        buffer.resize(chars + 1);
    }
    std::string real = narrow(buffer);
    // Tested before the shorter prefix, which matches these paths too: "\\?\UNC\server\share"
    // loses 8 characters and becomes "\\server\share".
    if (real.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + real.substr(8);
    if (real.rfind("\\\\?\\", 0) == 0) return real.substr(4);
    return real;
}

std::string programFileName(std::string_view name) { return std::string(name) + ".exe"; }

// Windows file names ignore letter case; the ASCII letters are enough for the names the agent
// compares (its own component files).
std::string comparablePath(std::string_view path) {
    // Purely textual: "c:/a/./b/../x.exe" ends as "C:\A\X.EXE" without touching the disk, so links
    // are not followed. A trailing separator survives and makes two paths differ.
    std::string normal = narrow(std::filesystem::path(windows::widen(path)).lexically_normal().native());
    for (char& c : normal) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return normal;
}

// Either separator ends a folder; a join adds "/", which every Windows file call accepts.
std::string joinPath(std::string_view folder, std::string_view name) {
    while (!name.empty() && isSeparator(name.front())) name.remove_prefix(1);
    std::string out(folder);
    // "C:\a" and "b" give "C:\a/b", while "C:\a\" and "/b" give "C:\a\b". An empty folder gives
    // "/b".
    if (out.empty() || !isSeparator(out.back())) out += '/';
    out += name;
    return out;
}

// Also serves a file that does not exist yet: its folder is resolved and the last name added as
// written. Empty when the folder cannot be resolved either.
std::string resolvedPath(const std::string& path) {
    if (path.empty()) return {};
    if (std::string real = realPath(path); !real.empty()) return real;
    const size_t slash = lastSeparator(path);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // These cannot be the plain name of a new entry: nothing after the last separator, the dot
    // names, or a colon as in a drive or stream name.
    if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos) return {};
    // The separator stays, since "C:\" is the drive's root but "C:" is the current folder on that
    // drive.
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string realFolder = realPath(folder);
    if (realFolder.empty()) return {};
    return isSeparator(realFolder.back()) ? realFolder + name : realFolder + "\\" + name;
}

std::string roamingAppDataFolder() { return shellFolder(CSIDL_APPDATA); }

std::string agentSettingsFolder() {
    const std::string appData = shellFolder(CSIDL_APPDATA);
    return appData.empty() ? std::string() : appData + "\\Lumivane";
}

// Gives nullopt when the path lies outside the folder and an empty list when it is the folder
// itself. "C:\Data\a/b" below "c:/data/" gives "a" and "b". Dot names are returned as ordinary
// parts.
std::optional<std::vector<std::string>> partsBelow(const std::string& path, const std::string& folder) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::string prefix = folder;
    while (prefix.size() > 1 && isSeparator(prefix.back())) prefix.pop_back();
    if (prefix.empty() || path.size() < prefix.size()) return std::nullopt;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char a = path[i], b = prefix[i];
        if (isSeparator(a) && isSeparator(b)) continue;
        if (lower(a) != lower(b)) return std::nullopt;
    }
    std::string_view rest = std::string_view(path).substr(prefix.size());
    // The match must stop at a folder boundary: "C:\Data2" starts with "C:\Data" but is not below
    // it. A prefix still ending in a separator, such as "/", is itself the boundary.
    if (!rest.empty() && !isSeparator(rest.front()) && !isSeparator(prefix.back())) return std::nullopt;
    std::vector<std::string> parts;
    while (!rest.empty()) {
        while (!rest.empty() && isSeparator(rest.front())) rest.remove_prefix(1);
        size_t end = 0;
        while (end < rest.size() && !isSeparator(rest[end])) ++end;
        if (end > 0) parts.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return parts;
}

bool hasHiddenAttribute(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(windows::widen(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing file would
    // count as hidden.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

}  // namespace lumivane
