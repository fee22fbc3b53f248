// The digests of the component files, remembered between verifications: a file is hashed again
// only when its identity (platform/files.h) is no longer the one its digest was computed from.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "platform/files.h"

namespace lumivane {

class FileDigests {
public:
    // The wall clock, in nanoseconds since 1970 (tests put it ahead).
    using Clock = std::function<int64_t()>;

    explicit FileDigests(Clock now = wallClockNanoseconds);

    // SHA-256 of `prefix` followed by the content of the regular file at `path`; nullopt when it
    // is no regular file, cannot be read, or is not `expectedSize` bytes long (then nothing is
    // read). Taken from memory when the file's identity is the one the remembered digest was
    // computed from (with the same prefix); otherwise the file is hashed, and the digest kept when
    // the file's identity held still while it was read and its stamps have settled.
    std::optional<Sha256Digest> digest(const std::string& path, std::string_view prefix, uint64_t expectedSize);

    // Holds the file's turn: one check of a file at a time, while checks of other files go on.
    // digest() takes the same turn; a caller that reads the file another way holds it meanwhile.
    std::unique_lock<std::mutex> turnOf(const std::string& path);

    // Files hashed so far (not those answered from memory).
    size_t filesHashed() const { return hashed_.load(); }

private:
    struct Entry {
        std::mutex turn;
        // Guarded by `turn`.
        std::optional<FileIdentity> identity;
        std::string prefix;
        Sha256Digest digest{};
    };

    std::shared_ptr<Entry> entryOf(const std::string& path);

    const Clock now_;
    std::mutex mutex_;  // the map only, never held while a file is read
    std::map<std::string, std::shared_ptr<Entry>> entries_;
    std::atomic<size_t> hashed_{0};
};

}  // namespace lumivane
