// Files named by a page: read and written with the user's own rights, exactly at the path given.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace lumivane::capi {

// The whole regular file. Failure(fileMissing / notAFile / fileUnreadable) otherwise.
std::string readUserFile(const std::string& path);
// Checks that `path` names an existing regular file (same failures as readUserFile).
void requireRegularFile(const std::string& path);
// Replaces `path` atomically with `content`, mode 0600 (PFX files hold private keys). Refuses a
// folder; Failure(fileUnwritable) when the file cannot be written.
void writeUserFile(const std::string& path, std::string_view content);

// The last part of a path ("a/b.pfx" gives "b.pfx").
std::string fileNameOf(const std::string& path);
// A name usable as one file name: not empty, no "/", no NUL, not "." or "..".
bool isPlainFileName(std::string_view name);

}  // namespace lumivane::capi
