// Files named by a page: read and written with the user's own rights, exactly at the path given,
// through the token core's file helper (token/user_files.h), whose refusals become this
// component's codes.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "token/user_files.h"

namespace lumivane::capi {

// Throws the Failure for a file that could not be read or written: fileMissing, notAFile (a
// folder, device, FIFO, socket; a symbolic link to write through), fileUnreadable (also a file
// larger than the bound), fileUnwritable.
[[noreturn]] void throwFileFailure(const token::UserFileProblem& problem, const std::string& path, bool writing = false);

// The whole regular file, at most token::kMaxUserFileSize bytes; throws as above otherwise.
std::string readUserFile(const std::string& path);
// Writes `content` as the file `path`, atomically, mode 0600 (PFX files hold private keys): a new
// file, or the replacement of a regular file; never through a symbolic link, never over a folder or
// another kind of file. Throws as above; nothing at `path` changes then.
void writeUserFile(const std::string& path, std::string_view content);

// The last part of a path ("a/b.pfx" gives "b.pfx").
std::string fileNameOf(const std::string& path);
// A name usable as one file name: not empty, no "/", no NUL, not "." or "..".
bool isPlainFileName(std::string_view name);

}  // namespace lumivane::capi
