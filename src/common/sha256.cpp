#include "common/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace lumivane {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
}

void Sha256::update(std::span<const uint8_t> bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &length);
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

Sha256Digest sha256(std::span<const uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::optional<Sha256Digest> sha256File(const std::string& path, std::string_view prefix, uint64_t* size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Sha256 h;
    h.update(prefix);
    std::vector<uint8_t> block(64 * 1024);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        h.update(std::span(block.data(), static_cast<size_t>(n)));
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (size) *size = total;
    return h.finish();
}

}  // namespace lumivane
