/*
 * Loads a whole file into memory of its own and computes a SHA-256 digest in the same pass, so
 * digest and bytes come from one reading. SealedCopy::read checks the kind and size of the file
 * before it allocates, and reports a refusal through a null result and the error text. The
 * finished object owns the pages until its destructor releases them.
 */
#include "platform/sealed_copy.h"

#include <windows.h>

#include <cstring>

#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace lumivane {
namespace {

using windows::UniqueHandle;

// Takes the thread's last error, so it has to run before any cleanup call that could replace it.
std::string systemError(const std::string& path) { return path + ": " + windows::errorText(GetLastError()); }

}  // namespace

// The bytes live in pages of their own that are made read-only once filled: nothing in the
// process can change them afterwards. (Windows has no sealed memory file; the loader does not
// need a descriptor, so the copy has none.)
std::shared_ptr<const SealedCopy> SealedCopy::read(const std::string& path, std::string& error,
                                                   std::optional<uint64_t> expectedSize,
                                                   std::string_view digestPrefix) {
    // Without FILE_SHARE_WRITE, the open fails while another handle has write access, and new
    // writers are kept out during the read. Renaming and deleting stay possible.
    const UniqueHandle in(CreateFileW(windows::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in.valid()) {
        error = systemError(path);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(in.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(in.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = path + ": not a regular file";
        return nullptr;
    }
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (expectedSize && size != *expectedSize) {
        error = path + ": " + std::to_string(size) + " bytes, not " + std::to_string(*expectedSize);
        return nullptr;
    }
    Sha256 hash;
    // The prefix is hashed ahead of the file's bytes, so a non-empty one gives a digest other than
    // the file's own.
    hash.update(digestPrefix);
    void* data = nullptr;
    // VirtualAlloc refuses a size of zero; an empty file therefore keeps a null pointer, which the
    // destructor checks for.
    if (size > 0) {
        data = VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (data == nullptr) {
            error = systemError(path);
            return nullptr;
        }
        uint64_t done = 0;
        while (done < size) {
            DWORD got = 0;
            // The minimum is taken in 64 bits, so the cast cannot cut a large size. A file of 2.5
            // MiB arrives in requests of 1, 1 and 0.5 MiB.
            const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(size - done, 1u << 20));
            if (!ReadFile(in.get(), static_cast<char*>(data) + done, chunk, &got, nullptr) || got == 0) {
                error = got == 0 ? path + ": file shrank while it was read" : systemError(path);
                VirtualFree(data, 0, MEM_RELEASE);
                return nullptr;
            }
            // Hashed as it arrives, while the block is still in the cache.
            hash.update(std::string_view(static_cast<const char*>(data) + done, got));
            done += got;
        }
        DWORD previous = 0;
        VirtualProtect(data, static_cast<SIZE_T>(size), PAGE_READONLY, &previous);
    }
    return std::shared_ptr<const SealedCopy>(new SealedCopy(path, UniqueFd(), data, static_cast<size_t>(size), hash.finish()));
}

SealedCopy::~SealedCopy() {
    // MEM_RELEASE requires size 0 and the address VirtualAlloc returned.
    if (data_ != nullptr) VirtualFree(const_cast<void*>(data_), 0, MEM_RELEASE);
}

bool SealedCopy::forEachBlock(const std::function<void(std::string_view)>& consume) const {
    constexpr size_t kBlock = 1 << 16;
    const std::string_view all = bytes();
    // substr shortens the last block: 150000 bytes come as 65536, 65536 and 18928. An empty copy
    // makes no call. The views point into the pages, so they must not outlive this object.
    for (size_t at = 0; at < all.size(); at += kBlock) consume(all.substr(at, kBlock));
    return true;
}

}  // namespace lumivane
