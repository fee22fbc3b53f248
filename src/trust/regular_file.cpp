#include "trust/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/unique_fd.h"

namespace lumivane {
namespace {

constexpr size_t kReadBlock = 64 * 1024;

// A regular file opened for reading, with its length; -1 for anything else.
UniqueFd openRegular(const std::string& path, uint64_t& size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Reads the next block; 0 at the end, -1 on error.
ssize_t readBlock(int fd, uint8_t* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path) {
    uint64_t size = 0;
    const UniqueFd fd = openRegular(path, size);
    if (fd.get() < 0) return std::nullopt;
    std::string content;
    content.reserve(size);
    std::vector<uint8_t> block(kReadBlock);
    for (ssize_t n; (n = readBlock(fd.get(), block.data(), block.size())) != 0;) {
        if (n < 0) return std::nullopt;
        content.append(reinterpret_cast<const char*>(block.data()), static_cast<size_t>(n));
    }
    return content;
}

std::optional<uint64_t> regularFileSize(const std::string& path) {
    uint64_t size = 0;
    const UniqueFd fd = openRegular(path, size);
    if (fd.get() < 0) return std::nullopt;
    return size;
}

std::optional<Sha256Digest> hashRegularFile(const std::string& path, std::string_view prefix, uint64_t expectedSize) {
    uint64_t size = 0;
    const UniqueFd fd = openRegular(path, size);
    if (fd.get() < 0 || size != expectedSize) return std::nullopt;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 hash;
    hash.update(prefix);
    std::vector<uint8_t> block(kReadBlock);
    uint64_t total = 0;
    for (ssize_t n; (n = readBlock(fd.get(), block.data(), block.size())) != 0;) {
        if (n < 0) return std::nullopt;
        hash.update(std::span<const uint8_t>(block.data(), static_cast<size_t>(n)));
        total += static_cast<uint64_t>(n);
    }
    if (total != expectedSize) return std::nullopt;
    return hash.finish();
}

}  // namespace lumivane
