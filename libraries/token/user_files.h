// Files that a page names, read and written by the components with the user's own rights: the
// one way both components open them.
//
// Reading opens the path once and examines the opened file before any byte is read: only a
// regular file is read (links followed), never a folder, a device (/dev/zero), a FIFO or a socket,
// so no call waits on a pipe or reads without end. Files are read in blocks of kUserFileBlock and
// may hold at most a bound of bytes (kMaxUserFileSize unless the caller gives another), checked
// against the file's length before reading and again while reading, for a file that grows.
//
// Writing makes a new file in the named folder and renames it over the path (see
// writeRegularFileAtomically): never through a symbolic link at the last part of the path, never
// over a folder or another kind of file; on failure nothing at the path changes.
//
// Failures are values (UserFileProblem), which each component turns into its own codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bio.h>

#include "common/openssl_ptr.h"
#include "platform/files.h"

namespace lumivane::token {

// The largest file the components hash, sign or read: 2 GiB.
inline constexpr uint64_t kMaxUserFileSize = uint64_t{2} << 30;
// The block read at a time.
inline constexpr size_t kUserFileBlock = 64 * 1024;

enum class UserFileFailure {
    none,
    missing,     // no such file (or folder on its way)
    notAFile,    // a folder, device, FIFO, socket (systemError EISDIR for a folder)
    link,        // (writing) the last part of the path is a symbolic link
    tooLarge,    // longer than the bound, when opened or while read
    unreadable,  // the system refused to open or read it
    unwritable,  // the system refused to write it (no permission, no space, no such folder...)
};

struct UserFileProblem {
    UserFileFailure kind = UserFileFailure::none;
    int systemError = 0;  // errno, when the system refused
    std::string message;  // for the log and the component's error text, e.g. "not a regular file: /dev/zero"

    explicit operator bool() const { return kind != UserFileFailure::none; }
};

// A regular file opened for reading, and how much of it has been read.
class UserFile {
public:
    static std::optional<UserFile> open(const std::string& path, UserFileProblem& problem,
                                        uint64_t maxSize = kMaxUserFileSize);

    uint64_t size() const { return file_.size(); }
    const std::string& path() const { return path_; }
    // Reads the next block into `buffer`: its length, 0 at the end; nullopt with `problem` on a read
    // error or once the file has grown beyond the bound.
    std::optional<size_t> read(std::span<unsigned char> buffer, UserFileProblem& problem);

private:
    UserFile(RegularFile file, std::string path, uint64_t maxSize)
        : file_(std::move(file)), path_(std::move(path)), maxSize_(maxSize) {}
    RegularFile file_;
    std::string path_;
    uint64_t maxSize_;
    uint64_t read_ = 0;
};

// Hands every block of the file to `consume`, in order; false with `problem` when the file cannot
// be opened or read to its end (what `consume` was given then is no whole file).
bool readUserFileBlocks(const std::string& path, const std::function<void(std::span<const unsigned char>)>& consume,
                        UserFileProblem& problem, uint64_t maxSize = kMaxUserFileSize);

// The whole file.
std::optional<std::string> readUserFile(const std::string& path, UserFileProblem& problem,
                                        uint64_t maxSize = kMaxUserFileSize);

// Writes `content` as the file `path`, mode 0600.
bool writeUserFile(const std::string& path, std::string_view content, UserFileProblem& problem);

// A read-only OpenSSL BIO over `file` (for streaming it into CMS_final and the like). A read
// failure or growth beyond the bound ends the data with an error and is kept in `problem`, which
// the caller checks after OpenSSL is done: OpenSSL does not always pass a source's error on. Both
// must outlive the BIO.
BioPtr userFileBio(UserFile& file, UserFileProblem& problem);

}  // namespace lumivane::token
