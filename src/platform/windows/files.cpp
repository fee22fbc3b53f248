#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>

#include "platform/unique_fd.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace lumivane {

void closeDescriptor(int fd) noexcept { _close(fd); }
namespace {

using windows::UniqueHandle;
using windows::widen;

DWORD attributesOf(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

// errno for the last Windows error of a file call, as the callers' messages expect.
void setErrnoFromLastError() {
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: errno = ENOENT; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: errno = EACCES; break;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: errno = EEXIST; break;
        case ERROR_DISK_FULL: errno = ENOSPC; break;
        default: errno = EIO; break;
    }
}

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};

struct FindCloser {
    void operator()(HANDLE search) const noexcept { FindClose(search); }
};

bool endsWithNoCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return (a | 0x20) == (b | 0x20); });
}

// The user the process runs as (its token's user SID), copied into `sid`.
bool currentUserSid(std::unique_ptr<BYTE[]>& sid) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    const UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    sid = std::make_unique<BYTE[]>(size);
    return GetTokenInformation(token.get(), TokenUser, sid.get(), size, &size) != 0;
}

// Whether the file or folder that `handle` is open on belongs to the user the process runs as.
bool ownedByCurrentUser(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    const std::unique_ptr<void, LocalFreer> freeDescriptor(descriptor);
    std::unique_ptr<BYTE[]> user;
    if (!currentUserSid(user)) return false;
    return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid) != 0;
}

// A disk file that is not a folder, as far as the open handle tells; its length in `size`.
bool isDiskFile(HANDLE handle, uint64_t& size) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) return false;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return true;
}

// A FILETIME (100 ns steps since 1601) as nanoseconds since 1970.
int64_t unixNanoseconds(const FILETIME& time) {
    const uint64_t steps = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    return (static_cast<int64_t>(steps) - 116444736000000000LL) * 100;
}

std::optional<FileIdentity> identityOfHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
    FileIdentity identity;
    identity.device = info.dwVolumeSerialNumber;
    identity.file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    identity.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    identity.modified = unixNanoseconds(info.ftLastWriteTime);
    return identity;
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    // Only the attributes are asked for; a folder opens with FILE_FLAG_BACKUP_SEMANTICS.
    const UniqueHandle file(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::nullopt;
    return identityOfHandle(file.get());
}

int64_t wallClockNanoseconds() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return unixNanoseconds(now);
}

bool fileExists(const std::string& path) { return attributesOf(path) != INVALID_FILE_ATTRIBUTES; }

bool isDirectory(const std::string& path) {
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<bool> isRegularFile(const std::string& path) {
    // Opening follows links, as the question asks; a device or a pipe is no disk file.
    const UniqueHandle file(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        setErrnoFromLastError();
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info)) return false;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Windows gives new folders the permissions they inherit from their parent: `mode` has no
// counterpart there.
bool makeFolders(const std::string& path, unsigned) {
    for (size_t at = 0; at <= path.size();) {
        size_t next = path.find_first_of("/\\", at);
        if (next == std::string::npos) next = path.size();
        const std::string part = path.substr(0, next);
        // Skip the root and drive parts ("", "C:", "\\server").
        if (!part.empty() && part.back() != ':' && !isDirectory(part)) {
            if (!CreateDirectoryW(widen(part).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                setErrnoFromLastError();
                return false;
            }
        }
        at = next + 1;
    }
    return true;
}

// Windows files carry no permission bits: a file or folder gets the access list it inherits from
// its parent, which is what keeps the user's own folders private. Setting a mode succeeds for
// any file that exists and changes nothing.
bool setFileMode(const std::string& path, unsigned) {
    if (fileExists(path)) return true;
    setErrnoFromLastError();
    return false;
}

// Windows runs a file by its name's extension: a regular file named as a program is one the user
// may start (whether the access list allows it shows only when it is started).
bool isExecutableFile(const std::string& path) {
    if (!isRegularFile(path).value_or(false)) return false;
    constexpr std::string_view programSuffixes[] = {".exe", ".com", ".bat", ".cmd"};
    return std::any_of(std::begin(programSuffixes), std::end(programSuffixes),
                       [&path](std::string_view suffix) { return endsWithNoCase(path, suffix); });
}

std::optional<std::vector<std::string>> folderEntries(const std::string& folder) {
    std::string pattern = folder;
    if (pattern.empty() || (pattern.back() != '/' && pattern.back() != '\\')) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found{};
    const HANDLE first = FindFirstFileW(windows::nativePath(pattern).c_str(), &found);
    if (first == INVALID_HANDLE_VALUE) {
        // An empty folder still has "." and ".."; only a folder that cannot be read gets here, or
        // a drive's root with nothing in it.
        if (GetLastError() == ERROR_FILE_NOT_FOUND && isDirectory(folder)) return std::vector<std::string>{};
        return std::nullopt;
    }
    const std::unique_ptr<void, FindCloser> search(first);
    std::vector<std::string> names;
    do {
        const std::string name = windows::narrow(found.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(first, &found));
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    const UniqueHandle file(CreateFileW(widen(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
        if (got == 0) return out;
        out.append(buffer, got);
    }
}

// `fd` is a C runtime descriptor, which is what the Windows runtime hands out for files and pipes.
bool readToEnd(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        const int got = _read(fd, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) return true;
        out.append(buffer, static_cast<size_t>(got));
    }
}

// The file is opened by its handle, which tells a disk file from a pipe or a device before any
// read, and handed to the C runtime as a descriptor for UniqueFd. Reading from start to end is
// announced when it is opened (FILE_FLAG_SEQUENTIAL_SCAN).
std::optional<RegularFile> RegularFile::open(const std::string& path) {
    FileRefusal why{};
    return open(path, why);
}

// Opening a pipe's name may wait for its server, but a name the page gives is refused before that
// by the type of the handle; a folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, which
// shows as ERROR_ACCESS_DENIED and is told apart by its attributes.
std::optional<RegularFile> RegularFile::open(const std::string& path, FileRefusal& why) {
    UniqueHandle file(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED && isDirectory(path)) {
            why = FileRefusal::notRegular;
        } else {
            SetLastError(error);
            setErrnoFromLastError();
            why = errno == ENOENT ? FileRefusal::missing : FileRefusal::failed;
        }
        return std::nullopt;
    }
    uint64_t size = 0;
    if (!isDiskFile(file.get(), size)) {
        why = FileRefusal::notRegular;
        errno = EINVAL;
        return std::nullopt;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        why = FileRefusal::failed;
        return std::nullopt;
    }
    file.release();  // the descriptor owns it now
    return RegularFile(UniqueFd(fd), size);
}

void RegularFile::adviseSequential() const {}

std::optional<FileIdentity> RegularFile::identity() const {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_.get()));
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return identityOfHandle(handle);
}

std::optional<size_t> RegularFile::read(std::span<uint8_t> buffer) const {
    const auto chunk = static_cast<unsigned>(std::min<size_t>(buffer.size(), INT_MAX));
    const int got = _read(fd_.get(), buffer.data(), chunk);
    if (got < 0) return std::nullopt;
    return static_cast<size_t>(got);
}

bool RegularFile::readRest(std::string& out) const { return readToEnd(fd_.get(), out); }

// The file is opened without following a link (a reparse point is refused), and each record is
// written at the end of the file in one call (the offset 0xFFFFFFFF:0xFFFFFFFF). A new file gets
// the access list its folder passes on, which for the user's own folders keeps others out.
std::optional<uint64_t> appendToOwnFile(const std::string& path, std::string_view record) {
    const UniqueHandle file(CreateFileW(widen(path).c_str(), FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES |
                                                                 READ_CONTROL,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    uint64_t before = 0;
    if (!isDiskFile(file.get(), before) || !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !ownedByCurrentUser(file.get()))
        return std::nullopt;
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFF;
    atEnd.OffsetHigh = 0xFFFFFFFF;
    DWORD wrote = 0;
    const DWORD length = static_cast<DWORD>(std::min<size_t>(record.size(), 0xFFFFFFFFu));
    const bool written = WriteFile(file.get(), record.data(), length, &wrote, &atEnd) != 0;
    if (written && wrote < record.size()) {
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(before);
        if (SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN)) SetEndOfFile(file.get());
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return std::nullopt;
    return static_cast<uint64_t>(size.QuadPart);
}

bool writeFileAtomically(const std::string& path, std::string_view content, unsigned) {
    const std::string temporary = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(GetCurrentThreadId());
    const std::wstring wideTemporary = widen(temporary);
    {
        const UniqueHandle file(CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return false;
        size_t done = 0;
        while (done < content.size()) {
            DWORD wrote = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
            if (!WriteFile(file.get(), content.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
                DeleteFileW(wideTemporary.c_str());
                return false;
            }
            done += wrote;
        }
        if (!FlushFileBuffers(file.get())) {
            DeleteFileW(wideTemporary.c_str());
            return false;
        }
    }
    if (!MoveFileExW(wideTemporary.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(wideTemporary.c_str());
        return false;
    }
    return true;
}

namespace {

// What is at `path` now, without following a reparse point (a symbolic link or a junction) there:
// true when writing may go on (nothing, or a disk file), else false with `why`.
bool writableTarget(const std::string& path, FileRefusal& why) {
    const UniqueHandle file(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return true;
        setErrnoFromLastError();
        why = error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ? FileRefusal::missing : FileRefusal::failed;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info)) {
        why = FileRefusal::notRegular;
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        why = FileRefusal::link;
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        why = FileRefusal::notRegular;
        return false;
    }
    return true;
}

}  // namespace

// The temporary file is made with CREATE_NEW (never an existing file or through a link) and moved
// over `path` with MoveFileExW, which replaces a file but never a folder. Windows gives the new file
// the access list its folder passes on: `mode` has no counterpart there.
bool writeRegularFileAtomically(const std::string& path, std::string_view content, unsigned, FileRefusal& why) {
    if (!writableTarget(path, why)) return false;
    why = FileRefusal::failed;
    const std::string temporary = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(GetCurrentThreadId());
    const std::wstring wideTemporary = widen(temporary);
    {
        const UniqueHandle file(CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            const DWORD error = GetLastError();
            setErrnoFromLastError();
            if (error == ERROR_PATH_NOT_FOUND) why = FileRefusal::missing;
            return false;
        }
        size_t done = 0;
        bool ok = true;
        while (ok && done < content.size()) {
            DWORD wrote = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
            ok = WriteFile(file.get(), content.data() + done, chunk, &wrote, nullptr) && wrote != 0;
            done += wrote;
        }
        if (!ok || !FlushFileBuffers(file.get())) {
            setErrnoFromLastError();
            DeleteFileW(wideTemporary.c_str());
            return false;
        }
    }
    if (!writableTarget(path, why) ||
        !MoveFileExW(wideTemporary.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (why == FileRefusal::failed) setErrnoFromLastError();
        DeleteFileW(wideTemporary.c_str());
        return false;
    }
    return true;
}

// Windows files carry no permission bits: a replacement gets its folder's inherited permissions.
unsigned modeToKeep(const std::string&, unsigned newFileMode) { return newFileMode; }

// A real folder (no reparse point such as a junction or a link) owned by the current user. What
// others may write is decided by the folder's access list, which this does not read.
bool isPrivateFolder(const std::string& path) {
    const DWORD attributes = attributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring wide = widen(path);
    if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const std::unique_ptr<void, LocalFreer> freeDescriptor(descriptor);
    std::unique_ptr<BYTE[]> user;
    if (!currentUserSid(user)) return false;
    return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid) != 0;
}

}  // namespace lumivane
