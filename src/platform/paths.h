#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

// Full path of the running program (/proc/self/exe).
std::string programPath();
// The folder of the program, without a trailing slash.
std::string programFolder();
// The program's file name.
std::string programName();
// $TMPDIR when set and not empty, else /tmp; always ends with "/".
std::string tempFolder();
// $HOME, else the password database's home folder.
std::string homeFolder();
// The user's documents folder: $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR line of
// ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs (a "$HOME/..." or an absolute path, as
// xdg-user-dirs writes it), else ~/Documents.
std::string documentsFolder();
#ifndef _WIN32
// A folder for files of this user that others must not reach (the instance lock), without a
// trailing slash: $XDG_RUNTIME_DIR when it is a private folder of the user (a folder, not a
// link, owned by the user, not writable by others), else ${XDG_CACHE_HOME:-~/.cache}/lumivane,
// made 0700 when missing. Empty, with `problem` saying why, when that folder cannot be made or
// is not private.
std::string privateRuntimeFolder(std::string& problem);
#endif

// The absolute path of `path` with every link, "." and ".." resolved; empty when it cannot be
// resolved (a missing part).
std::string realPath(const std::string& path);

// The path that `path` names as the system resolves it (links, "." and ".." followed): realPath
// of the file when it is there, else realPath of its folder with the file's name; empty when
// neither resolves (a missing folder, an empty name, a name that is "." or "..").
std::string resolvedPath(const std::string& path);

// The agent's own settings folder of this user: ${XDG_CONFIG_HOME:-~/.config}/lumivane (a
// relative $XDG_CONFIG_HOME is ignored); on Windows %APPDATA%\Lumivane.
std::string agentSettingsFolder();
#ifdef _WIN32
// The user's roaming application data folder, %APPDATA% (CSIDL_APPDATA); empty when the shell
// cannot say.
std::string roamingAppDataFolder();
#endif

// The names of the parts of the resolved `path` below the resolved `folder` (none for the
// folder itself); nullopt when `path` is not inside it. Windows compares without letter case.
std::optional<std::vector<std::string>> partsBelow(const std::string& path, const std::string& folder);

// Whether the file or folder has the system's "hidden" attribute (Windows); false elsewhere.
bool hasHiddenAttribute(const std::string& path);

// The file name of the program called `name` on this system: the name itself, or with ".exe"
// on Windows.
std::string programFileName(std::string_view name);

// Joins with exactly one "/" between the parts.
std::string joinPath(std::string_view folder, std::string_view name);

// `path` in a form in which two names of the same file compare equal: "." and ".." parts and
// doubled separators resolved; on Windows, whose file names ignore letter case, also with one
// separator and ASCII letters upper-cased.
std::string comparablePath(std::string_view path);

}  // namespace lumivane
