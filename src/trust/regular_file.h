// Reading of files that a list or a folder walk names. Such a name may point at anything; only
// regular files are read, and opening never waits (a FIFO or device would otherwise block the
// one verification that all InitDLL requests share).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sha256.h"
#include "platform/files.h"

namespace lumivane {

// The whole content of a regular file; nullopt for anything else or on a read error.
std::optional<std::string> readRegularFile(const std::string& path);

// The length of a regular file; nullopt for anything else.
std::optional<uint64_t> regularFileSize(const std::string& path);

// SHA-256 of `prefix` followed by the file's content, read in 64 KB blocks. nullopt when the
// file is not a regular file, cannot be read, or its length differs from `expectedSize`
// (checked before hashing, and again after, so that a file changing underneath fails).
std::optional<Sha256Digest> hashRegularFile(const std::string& path, std::string_view prefix, uint64_t expectedSize);
// The same, of a file already opened (and read from where it stands).
std::optional<Sha256Digest> hashRegularFile(const RegularFile& file, std::string_view prefix, uint64_t expectedSize);

}  // namespace lumivane
