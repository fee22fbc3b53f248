#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace lumivane {

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
// Whether `path` is a regular file (links followed); nullopt, with errno set, when it cannot be
// examined (ENOENT or ENOTDIR: there is no such file).
std::optional<bool> isRegularFile(const std::string& path);
// Makes every missing folder of `path` with `mode`, the parents first; false, with errno set,
// when one cannot be made.
bool makeFolders(const std::string& path, mode_t mode);

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// Appends what is left to read from `fd` (a file, or a pipe until its writers are gone) to `out`;
// false when a read fails, with what came before it appended.
bool readToEnd(int fd, std::string& out);

// Replaces `path` with `content` so that readers see the old or the new file, never a part:
// the content goes to a temporary file in the same folder, is flushed, and is renamed over it.
bool writeFileAtomically(const std::string& path, std::string_view content, mode_t mode = 0644);

// The permission bits of `path`, or `newFileMode` when it does not exist: the mode that a
// replacement of an existing file keeps.
mode_t modeToKeep(const std::string& path, mode_t newFileMode);

// A folder that is really a folder (not a link), owned by the current user and not writable
// by group or others: the only kind of folder the agent writes its logs into.
bool isPrivateFolder(const std::string& path);

}  // namespace lumivane
