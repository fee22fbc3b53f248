// One read of a file, kept in a memory file sealed against every change: what is checked in it
// and what is loaded from it are the same bytes, whatever happens to the file afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "platform/unique_fd.h"

namespace lumivane {

// How a copy's memory file is named: this prefix, then the path it was read from.
inline constexpr std::string_view kSealedCopyNamePrefix = "component:";

class SealedCopy {
public:
    // Reads the regular file at `path` once, hashing the bytes as they are copied (digest()).
    // Opening never waits (a FIFO in place of a file must not hold anybody up). Null with `error`
    // set (naming the path) when the path is no regular file, cannot be read, or, with
    // `expectedSize`, has another length (then nothing is read).
    static std::shared_ptr<const SealedCopy> read(const std::string& path, std::string& error,
                                                  std::optional<uint64_t> expectedSize = std::nullopt,
                                                  std::string_view digestPrefix = {});

    ~SealedCopy();
    SealedCopy(const SealedCopy&) = delete;
    SealedCopy& operator=(const SealedCopy&) = delete;

    // The path the bytes were read from.
    const std::string& path() const { return path_; }
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
    // Hands the same bytes to `consume` in order, a block at a time. For one pass over a large
    // copy (hashing it) this is about half again as fast as walking bytes(), whose pages fault in
    // one by one. False when the copy cannot be read back.
    bool forEachBlock(const std::function<void(std::string_view)>& consume) const;
    // SHA-256 of the `digestPrefix` given to read() followed by the bytes, computed while they
    // were copied: two copies with the same digest hold the same bytes.
    const Sha256Digest& digest() const { return digest_; }
    // The sealed memory file itself, for a loader that takes a descriptor.
    int descriptor() const { return fd_.get(); }

private:
    SealedCopy(std::string path, UniqueFd fd, const void* data, size_t size, const Sha256Digest& digest)
        : path_(std::move(path)), fd_(std::move(fd)), data_(data), size_(size), digest_(digest) {}

    std::string path_;
    UniqueFd fd_;
    const void* data_;
    size_t size_;
    Sha256Digest digest_;
};

using SealedCopyPtr = std::shared_ptr<const SealedCopy>;

}  // namespace lumivane
