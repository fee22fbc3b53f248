#include "platform/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace lumivane {
namespace {

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

// Copies `size` bytes of `in` into `out`, hashing them on the way while they are still in the
// cache; false with `error` set when the file ends early or a read or write fails.
bool copyBytes(int in, int out, off_t size, Sha256& hash, const std::string& path, std::string& error) {
    // Left uninitialised, and under the size the allocator maps on its own: no page of it is
    // zeroed or faulted in anew for every copy.
    constexpr size_t kBlock = 64 * 1024;
    const std::unique_ptr<char[]> block(new char[kBlock]);
    for (off_t done = 0; done < size;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(size - done, static_cast<off_t>(kBlock)));
        const ssize_t n = ::read(in, block.get(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n == 0 ? path + ": file shrank while it was read" : systemError(path);
            return false;
        }
        hash.update(std::string_view(block.get(), static_cast<size_t>(n)));
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, block.get() + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = systemError(path);
                return false;
            }
            written += w;
        }
        done += n;
    }
    return true;
}

// A memory file's name carries the path it copies, so a library loaded from it can tell where it
// came from (libraryPathOf); the kernel keeps at most 249 bytes of a name, a longer path is left out.
std::string copyName(const std::string& path) {
    const std::string_view prefix = kSealedCopyNamePrefix;
    return path.size() + prefix.size() <= 249 ? std::string(prefix) + path : std::string("component");
}

}  // namespace

std::shared_ptr<const SealedCopy> SealedCopy::read(const std::string& path, std::string& error,
                                                   std::optional<uint64_t> expectedSize,
                                                   std::string_view digestPrefix) {
    const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in.valid()) {
        error = systemError(path);
        return nullptr;
    }
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) {
        error = systemError(path);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return nullptr;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (expectedSize && size != *expectedSize) {
        error = path + ": " + std::to_string(size) + " bytes, not " + std::to_string(*expectedSize);
        return nullptr;
    }
    UniqueFd out(::memfd_create(copyName(path).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!out.valid()) {
        error = systemError(path);
        return nullptr;
    }
    Sha256 hash;
    hash.update(digestPrefix);
    if (!copyBytes(in.get(), out.get(), st.st_size, hash, path, error)) return nullptr;
    if (::fcntl(out.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = systemError(path);
        return nullptr;
    }
    const void* data = nullptr;
    if (size > 0) {
        void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, out.get(), 0);
        if (mapped == MAP_FAILED) {
            error = systemError(path);
            return nullptr;
        }
        data = mapped;
    }
    return std::shared_ptr<const SealedCopy>(new SealedCopy(path, std::move(out), data, static_cast<size_t>(size), hash.finish()));
}

bool SealedCopy::forEachBlock(const std::function<void(std::string_view)>& consume) const {
    std::vector<char> block(64 * 1024);
    for (size_t done = 0; done < size_;) {
        const ssize_t n = ::pread(fd_.get(), block.data(), block.size(), static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        consume(std::string_view(block.data(), static_cast<size_t>(n)));
        done += static_cast<size_t>(n);
    }
    return true;
}

SealedCopy::~SealedCopy() {
    if (data_ != nullptr) ::munmap(const_cast<void*>(data_), size_);
}

}  // namespace lumivane
