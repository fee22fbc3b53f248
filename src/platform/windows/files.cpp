#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <io.h>

#include <cerrno>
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

}  // namespace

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
