#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace lumivane {
namespace {

// One read(2), again after a signal; -1 on error.
ssize_t readOnce(int fd, void* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int64_t nanoseconds(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileIdentity identityOf(const struct stat& st) {
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

struct FolderCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

void closeDescriptor(int fd) noexcept { ::close(fd); }

bool fileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<bool> isRegularFile(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return S_ISREG(st.st_mode);
}

bool makeFolders(const std::string& path, unsigned mode) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        if (::mkdir(path.substr(0, at).c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool setFileMode(const std::string& path, unsigned mode) { return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0; }

bool isExecutableFile(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::optional<std::vector<std::string>> folderEntries(const std::string& folder) {
    const std::unique_ptr<DIR, FolderCloser> dir(::opendir(folder.c_str()));
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string content;
    if (!readToEnd(fd.get(), content)) return std::nullopt;
    return content;
}

bool readToEnd(int fd, std::string& out) {
    std::vector<char> buffer(64 * 1024);
    for (ssize_t n; (n = readOnce(fd, buffer.data(), buffer.size())) != 0;) {
        if (n < 0) return false;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    return true;
}

std::optional<RegularFile> RegularFile::open(const std::string& path) {
    FileRefusal why{};
    return open(path, why);
}

// O_NONBLOCK makes opening a FIFO without a writer return at once (and O_NOCTTY keeps a terminal
// from becoming the process's own); the descriptor's fstat then tells what was opened. Reads of
// a regular file never wait, but the flag is taken off again for what follows.
std::optional<RegularFile> RegularFile::open(const std::string& path, FileRefusal& why) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        // A socket cannot be opened at all (ENXIO), nor a device without its hardware; a regular
        // file never fails that way.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) why = FileRefusal::missing;
        else if (err == ENXIO || err == ENODEV) why = FileRefusal::notRegular;
        else why = FileRefusal::failed;
        return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        why = FileRefusal::failed;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = FileRefusal::notRegular;
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
        why = FileRefusal::failed;
        return std::nullopt;
    }
    return RegularFile(std::move(fd), static_cast<uint64_t>(st.st_size));
}

std::optional<FileIdentity> RegularFile::identity() const {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
    return identityOf(st);
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identityOf(st);
}

int64_t wallClockNanoseconds() {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

void RegularFile::adviseSequential() const { ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

std::optional<size_t> RegularFile::read(std::span<uint8_t> buffer) const {
    const ssize_t n = readOnce(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    return static_cast<size_t>(n);
}

bool RegularFile::readRest(std::string& out) const { return readToEnd(fd_.get(), out); }

std::optional<uint64_t> appendToOwnFile(const std::string& path, std::string_view record) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    const int fd = file.get();
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    const ssize_t written = ::write(fd, record.data(), record.size());
    if (written >= 0 && static_cast<size_t>(written) < record.size()) {
        [[maybe_unused]] const int truncated = ::ftruncate(fd, st.st_size);
    }
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

namespace {

// A new file beside `path` (its name in `name`) holding `content` with `mode`, flushed to the
// disk. mkostemp makes it with O_CREAT | O_EXCL, mode 0600, and never through a link. False
// when it cannot be made (`made` false) or written (`made` true: the caller removes it).
bool writeTemporaryBeside(const std::string& path, std::string_view content, unsigned mode, std::vector<char>& name,
                          bool& made) {
    const std::string temp = path + ".XXXXXX";
    name.assign(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    made = fd >= 0;
    if (!made) return false;
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    std::vector<char> name;
    bool made = false;
    const bool ok = writeTemporaryBeside(path, content, mode, name, made) && ::rename(name.data(), path.c_str()) == 0;
    if (!ok && made) ::unlink(name.data());
    return ok;
}

namespace {

// What is at `path` now, without following a link there: true when writing may go on (nothing,
// or a regular file), else false with `why`.
bool writableTarget(const std::string& path, FileRefusal& why) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        why = errno == ENOTDIR ? FileRefusal::missing : FileRefusal::failed;
        return false;
    }
    if (S_ISREG(st.st_mode)) return true;
    why = S_ISLNK(st.st_mode) ? FileRefusal::link : FileRefusal::notRegular;
    errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
}

// Flushes the folder holding `path`, so that a rename in it reaches the disk.
void syncFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

bool writeRegularFileAtomically(const std::string& path, std::string_view content, unsigned mode, FileRefusal& why) {
    if (!writableTarget(path, why)) return false;
    std::vector<char> name;
    bool made = false;
    bool ok = writeTemporaryBeside(path, content, mode, name, made);
    if (!made) {
        why = errno == ENOENT || errno == ENOTDIR ? FileRefusal::missing : FileRefusal::failed;
        return false;
    }
    why = FileRefusal::failed;
    // Looked at again just before the rename. rename(2) itself never follows a link at the new
    // name (it would replace the link, not write through it) and never replaces a folder with a
    // file, so what changes in between can at worst make the write fail.
    ok = ok && writableTarget(path, why);
    ok = ok && ::rename(name.data(), path.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        ::unlink(name.data());
        errno = err;
        return false;
    }
    syncFolderOf(path);
    return true;
}

unsigned modeToKeep(const std::string& path, unsigned newFileMode) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : newFileMode;
}

bool isPrivateFolder(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace lumivane
