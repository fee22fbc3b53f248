/*
 * Reads, measures and hashes files through RegularFile, whose refusal to open a path becomes
 * nullopt here. The path form of hashRegularFile only opens the file and leaves the hashing to the
 * form that takes an open one.
 */
#include "trust/regular_file.h"

#include <vector>

#include "platform/files.h"

namespace lumivane {
namespace {

constexpr size_t kReadBlock = 64 * 1024;

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path) {
    const auto file = RegularFile::open(path);
    if (!file) return std::nullopt;
    std::string content;
    content.reserve(file->size());
    if (!file->readRest(content)) return std::nullopt;
    return content;
}

std::optional<uint64_t> regularFileSize(const std::string& path) {
    const auto file = RegularFile::open(path);
    if (!file) return std::nullopt;
    return file->size();
}

std::optional<Sha256Digest> hashRegularFile(const std::string& path, std::string_view prefix, uint64_t expectedSize) {
    const auto file = RegularFile::open(path);
    if (!file) return std::nullopt;
    return hashRegularFile(*file, prefix, expectedSize);
}

std::optional<Sha256Digest> hashRegularFile(const RegularFile& file, std::string_view prefix, uint64_t expectedSize) {
    if (file.size() != expectedSize) return std::nullopt;
    file.adviseSequential();
    Sha256 hash;
    hash.update(prefix);
    std::vector<uint8_t> block(kReadBlock);
    uint64_t total = 0;
    // Only a read of zero bytes ends the loop. An optional without a value is unequal to 0, so a
    // read error enters the body and fails there instead of passing for the end of the file.
    for (std::optional<size_t> n; (n = file.read(block)) != size_t{0};) {
        if (!n) return std::nullopt;
        hash.update(std::span<const uint8_t>(block.data(), *n));
        total += *n;
    }
    if (total != expectedSize) return std::nullopt;
    return hash.finish();
}

}  // namespace lumivane
