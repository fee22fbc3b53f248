/*
 * Builds the signed list from files on disk. makeComponentList takes the block size from the
 * maker's key and the digest key from the certificate bytes, turns each name into one line, lays
 * the lines out for that block size and seals the result. The first name that cannot be listed
 * ends the run with its reason in `error`, so a partial list is never returned.
 */
#include "trust/component_list_writer.h"

#include <limits>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/paths.h"
#include "trust/component_list_text.h"
#include "trust/list_blocks.h"
#include "trust/regular_file.h"

namespace lumivane {
namespace {

// Rounds `start` up to the next block boundary and looks at the byte on each boundary from there:
// with blocks of 256 bytes, a start of 300 gives 512, while a start of 256 is itself checked.
// Earlier boundaries need no second look, because inserting at `start` does not move the bytes
// before it.
bool badBoundaryFrom(const std::string& text, size_t start, size_t block) {
    for (size_t k = (start + block - 1) / block * block; k < text.size(); k += block) {
        if (static_cast<uint8_t>(text[k]) >= 0x80) return true;
    }
    return false;
}

// A name the agent reads back as written: text of this platform, no line or pair separators,
// no blanks at its ends (they are trimmed), no path.
bool isListableName(std::string_view name) {
    return !name.empty() && isValidUtf8(name) && name.find_first_of("=\r\n/") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.front() != ' ' && name.front() != '\t' &&
           name.back() != ' ' && name.back() != '\t';
}

std::optional<std::string> listLine(const std::string& folder, const std::string& name, std::string_view key,
                                    std::string& error) {
    if (!isListableName(name)) {
        error = "cannot list the file name: " + name;
        return std::nullopt;
    }
    const auto path = joinPath(folder, name);
    const auto size = regularFileSize(path);
    // readListSize saturates to a signed 32-bit value, so 2147483647 is the largest size that
    // reads back as it was written.
    if (!size || *size == 0 || *size > uint64_t{std::numeric_limits<int32_t>::max()}) {
        error = "not a listable file (missing, empty, not regular or over 2 GB): " + path;
        return std::nullopt;
    }
    const auto digest = hashRegularFile(path, key, *size);
    if (!digest) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return componentListLine(name, *digest, *size);
}

}  // namespace

std::optional<std::string> layoutListText(const std::vector<std::string>& lines, size_t blockSize) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += "\r\n";
        const size_t start = text.size();
        text += line;
        // Each round puts one more blank in front of the line. With blocks of 256 bytes, a byte
        // 0xC3 at 256 moves to 257 and the byte before it lands on the boundary. After `blockSize`
        // shifts the line has stood at every alignment, so further blanks could not help.
        for (size_t shifts = 0; badBoundaryFrom(text, start, blockSize); ++shifts) {
            if (shifts == blockSize) return std::nullopt;
            text.insert(start, 1, ' ');
        }
    }
    return text;
}

std::optional<std::string> makeComponentList(const std::string& folder, const std::vector<std::string>& names,
                                             std::string_view certificateBytes, EVP_PKEY* makerKey,
                                             std::string& error) {
    const size_t block = listBlockSize(makerKey);
    if (block == 0) {
        error = "the maker key is not an RSA key of at least 2048 bits";
        return std::nullopt;
    }
    const std::string key = listDigestKey(certificateBytes);
    std::vector<std::string> lines;
    for (const auto& name : names) {
        auto line = listLine(folder, name, key, error);
        if (!line) return std::nullopt;
        lines.push_back(std::move(*line));
    }
    const auto text = layoutListText(lines, block);
    const auto sealed = text ? sealListText(*text, makerKey) : std::nullopt;
    if (!sealed) {
        error = "cannot seal the list with the maker key";
        return std::nullopt;
    }
    return hexEncodeUpper(std::span<const uint8_t>(*sealed));
}

}  // namespace lumivane
