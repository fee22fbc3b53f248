#include "trust/component_files.h"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <optional>

#include "common/hex.h"
#include "common/text.h"
#include "platform/paths.h"
#include "shell/install_config.h"
#include "trust/key_files.h"
#include "trust/list_blocks.h"
#include "trust/regular_file.h"

namespace lumivane {
namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

bool isLibraryName(std::string_view name) {
    constexpr std::string_view suffix = ".dll";
    return name.size() >= suffix.size() && toUpperAscii(name.substr(name.size() - suffix.size())) == ".DLL";
}

}  // namespace

std::optional<std::vector<std::string>> libraryNames(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (isLibraryName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    if (names.empty()) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

bool containsFragment(std::string_view name, const std::vector<std::string>& fragments) {
    return std::any_of(fragments.begin(), fragments.end(), [name](const std::string& fragment) {
        return !fragment.empty() && name.find(fragment) != std::string_view::npos;
    });
}

}  // namespace

ComponentTrustConfig componentTrustConfig(const InstallConfig& install) {
    return {install.componentListKey, install.signedLibraryNames,
            SignerPolicy{install.trustAnchorsFile, install.acceptedIssuerNames}};
}

// The copies that one verification has read, by path: a file that both checks look at is
// read once, and what a check examined stays exactly what it was.
class ComponentFileList::FileReads {
public:
    // The copy of the regular file at `path`; with `expectedSize`, a file of another length is
    // not read at all. Null when it cannot be read.
    SealedCopyPtr read(const std::string& path, std::optional<uint64_t> expectedSize = std::nullopt) {
        if (const auto it = copies_.find(path); it != copies_.end()) return it->second;
        std::string error;  // a file that cannot be read fails its check, which says nothing more
        SealedCopyPtr copy = SealedCopy::read(path, error, expectedSize);
        if (copy) copies_.emplace(path, copy);
        return copy;
    }

private:
    std::map<std::string, SealedCopyPtr> copies_;
};

ComponentFileList::ComponentFileList(ComponentTrustConfig config) : config_(std::move(config)) {}

void ComponentFileList::setDigestKey(std::string_view certificateBytes) {
    const std::lock_guard lock(mutex_);
    fileDigestKey_ = listDigestKey(certificateBytes);
}

VerificationResult ComponentFileList::verifyComponentFiles(const std::string& folder) {
    const std::lock_guard lock(mutex_);
    if (!loadComponentFileList(joinPath(folder, kComponentListFile))) return {VerificationOutcome::listNotLoaded, {}};
    FileReads reads;
    VerificationResult listed{VerificationOutcome::passed, {}};
    if (verifyListedFiles(reads, listed)) return listed;
    auto result = checkLibrarySignatures(folder, reads);
    result.listedFilesFailed = true;
    return result;
}

bool ComponentFileList::loadComponentFileList(const std::string& listPath) {
    entries_.clear();
    listFolder_ = folderOf(listPath);
    const auto text = readRegularFile(listPath);
    if (!text || text->empty() || text->size() % 2 != 0) return false;
    const auto sealed = hexDecode(*text);
    const auto key = readPublicKeyPem(config_.componentListKeyFile);
    if (!sealed || !key) return false;
    const auto plaintext = recoverListText(*sealed, key.get());
    if (!plaintext) return false;
    entries_ = parseComponentList(*plaintext);
    return true;
}

bool ComponentFileList::verifyListedFiles(FileReads& reads, VerificationResult& result) const {
    if (entries_.empty()) return false;
    for (const auto& entry : entries_) {
        const SealedCopyPtr copy = verifyEntry(entry, reads);
        if (!copy) return false;
        result.addChecked(copy);
    }
    return true;
}

SealedCopyPtr ComponentFileList::verifyEntry(const ComponentFileEntry& entry, FileReads& reads) const {
    // An empty file, a negative size and an entry without digest never verify.
    if (entry.digest.size() != 32 || entry.size <= 0) return nullptr;
    const auto size = static_cast<uint64_t>(entry.size);
    SealedCopyPtr copy = reads.read(joinPath(listFolder_, utf16ToUtf8(entry.name)), size);
    if (!copy || copy->bytes().size() != size) return nullptr;
    Sha256 hash;
    hash.update(fileDigestKey_);
    hash.update(copy->bytes());
    const auto digest = hash.finish();
    return std::equal(digest.begin(), digest.end(), entry.digest.begin(), entry.digest.end()) ? copy : nullptr;
}

VerificationResult ComponentFileList::checkLibrarySignatures(const std::string& folder, FileReads& reads) const {
    const auto names = libraryNames(folder);
    if (!names) return {VerificationOutcome::noLibraryFound, {}};
    VerificationResult result{VerificationOutcome::passed, {}};
    for (const auto& name : *names) {
        if (!containsFragment(name, config_.signedLibraryNames)) continue;
        const auto path = joinPath(folder, name);
        const SealedCopyPtr copy = reads.read(path);
        if (!copy || !checkFileSigner(*copy)) return {VerificationOutcome::libraryFailed, path};
        result.addChecked(copy);
    }
    return result;
}

bool ComponentFileList::checkFileSigner(const SealedCopy& file) const {
    return checkSignature(file.bytes(), config_.signerPolicy);
}

}  // namespace lumivane
