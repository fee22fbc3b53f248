#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace lumivane {

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
// Whether `path` is a regular file (links followed); nullopt, with errno set, when it cannot be
// examined (ENOENT or ENOTDIR: there is no such file).
std::optional<bool> isRegularFile(const std::string& path);
// Makes every missing folder of `path` with `mode`, the parents first; false, with errno set,
// when one cannot be made.
bool makeFolders(const std::string& path, unsigned mode);
// Sets the permission bits of `path` (links followed); false when they cannot be set.
bool setFileMode(const std::string& path, unsigned mode);
// Whether the current user may run the file at `path`.
bool isExecutableFile(const std::string& path);

// The names in `folder` ("." and ".." left out), sorted by byte value; nullopt when the folder
// cannot be opened.
std::optional<std::vector<std::string>> folderEntries(const std::string& folder);

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// Appends what is left to read from `fd` (a file, or a pipe until its writers are gone) to `out`;
// false when a read fails, with what came before it appended.
bool readToEnd(int fd, std::string& out);

// What tells one content of a file from another without reading it: the file itself and the
// stamps a write leaves on it. Linux: the device and inode, the length, and the modification
// and change times with their nanoseconds (the change time cannot be set back by a program, so a
// write that restores the modification time still shows). Windows: the volume and file id, the
// length and the last-write time. Times are nanoseconds since 1970-01-01 UTC.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;  // Linux only; 0 on Windows

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (links followed); nullopt when it cannot be examined.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The system's wall clock, in nanoseconds since 1970-01-01 UTC.
int64_t wallClockNanoseconds();

// How long a file's times must lie in the past before its identity may stand for its content.
// File systems stamp times in steps (the kernel's coarse clock, 2 s on FAT): a second write within
// the step of the first may leave every stamp as it was, but never once the step has passed.
inline constexpr int64_t kIdentitySettleNanoseconds = int64_t{3} * 1000 * 1000 * 1000;

// Whether `identity` was taken from a file whose stamps lie at least kIdentitySettleNanoseconds
// before `now`, so that a later change of its content must change the identity too.
inline bool identitySettled(const FileIdentity& identity, int64_t now) {
    const int64_t latest = identity.modified > identity.changed ? identity.modified : identity.changed;
    return latest <= now - kIdentitySettleNanoseconds;
}

// Why a file was not opened or written.
enum class FileRefusal {
    missing,     // no such file, or a folder on its way is missing
    notRegular,  // a folder, a device, a FIFO, a socket...
    link,        // (writing) the last part of the path is a symbolic link
    failed,      // the system refused (no permission, a read-only disk, a full disk...): errno tells
};

// A regular file opened for reading. Opening never waits: a name that points at a FIFO or a
// device is refused instead of blocking the caller. The file is opened once and examined through
// the opened descriptor, so what is read is what was examined.
class RegularFile {
public:
    // nullopt when `path` cannot be opened or is not a regular file (links followed).
    static std::optional<RegularFile> open(const std::string& path);
    // The same, with the reason in `why` (and errno set for FileRefusal::failed).
    static std::optional<RegularFile> open(const std::string& path, FileRefusal& why);

    // The file's length when it was opened.
    uint64_t size() const { return size_; }
    // Tells the system that the file is read once from start to end.
    void adviseSequential() const;
    // Reads the next block into `buffer`: its length, 0 at the end, nullopt on a read error.
    std::optional<size_t> read(std::span<uint8_t> buffer) const;
    // Appends the rest of the file to `out`; false when a read fails.
    bool readRest(std::string& out) const;
    // The identity of the opened file as it is now; nullopt when it cannot be examined.
    std::optional<FileIdentity> identity() const;

private:
    RegularFile(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    UniqueFd fd_;
    uint64_t size_;
};

// Appends `record` to the file at `path`, made 0600 when missing and never through a link, when
// it is a regular file of the current user. A short write (a full disk) is taken back, so that
// the file never ends in part of a record. The file's length afterwards; nullopt when it cannot
// be opened, is not such a file, or its length cannot be read.
std::optional<uint64_t> appendToOwnFile(const std::string& path, std::string_view record);

// Replaces `path` with `content` so that readers see the old or the new file, never a part:
// the content goes to a temporary file in the same folder, is flushed, and is renamed over it.
bool writeFileAtomically(const std::string& path, std::string_view content, unsigned mode = 0644);

// Writes `content` as the regular file `path`: a file made anew in the same folder (exclusively,
// with `mode`), flushed to the disk and renamed over `path`, so that readers see the old file or
// the new one, never a part. `path` may name no file yet or an existing regular file; a symbolic
// link as its last part (even one to a regular file), a folder or any other kind of file is
// refused and left as it is. On failure nothing at `path` changes and the temporary file is gone;
// `why` tells the reason (errno set for FileRefusal::failed).
bool writeRegularFileAtomically(const std::string& path, std::string_view content, unsigned mode, FileRefusal& why);

// The permission bits of `path`, or `newFileMode` when it does not exist: the mode that a
// replacement of an existing file keeps.
unsigned modeToKeep(const std::string& path, unsigned newFileMode);

// A folder that is really a folder (not a link), owned by the current user and not writable
// by group or others: the only kind of folder the agent writes its logs into.
bool isPrivateFolder(const std::string& path);

}  // namespace lumivane
