#include "trust/file_digests.h"

#include "platform/paths.h"
#include "trust/regular_file.h"

namespace lumivane {

FileDigests::FileDigests(Clock now) : now_(std::move(now)) {}

std::shared_ptr<FileDigests::Entry> FileDigests::entryOf(const std::string& path) {
    const std::lock_guard lock(mutex_);
    auto& entry = entries_[comparablePath(path)];
    if (!entry) entry = std::make_shared<Entry>();
    return entry;
}

std::unique_lock<std::mutex> FileDigests::turnOf(const std::string& path) {
    // Entries are never dropped, so the mutex outlives the lock.
    return std::unique_lock(entryOf(path)->turn);
}

std::optional<Sha256Digest> FileDigests::digest(const std::string& path, std::string_view prefix,
                                                uint64_t expectedSize) {
    const std::shared_ptr<Entry> entry = entryOf(path);
    const std::lock_guard turn(entry->turn);
    const auto file = RegularFile::open(path);
    if (!file || file->size() != expectedSize) return std::nullopt;
    const std::optional<FileIdentity> before = file->identity();
    if (before && entry->identity == before && entry->prefix == prefix) return entry->digest;

    entry->identity.reset();
    ++hashed_;
    const std::optional<Sha256Digest> digest = hashRegularFile(*file, prefix, expectedSize);
    // Remembered only when nothing wrote to the file while it was read, and its stamps are old
    // enough that the next write must change them.
    if (digest && before && file->identity() == before && identitySettled(*before, now_())) {
        entry->identity = before;
        entry->prefix = std::string(prefix);
        entry->digest = *digest;
    }
    return digest;
}

}  // namespace lumivane
