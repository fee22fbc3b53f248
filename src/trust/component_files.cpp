#include "trust/component_files.h"

#include <dirent.h>

#include <algorithm>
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

ComponentFileList::ComponentFileList(ComponentTrustConfig config) : config_(std::move(config)) {}

void ComponentFileList::setDigestKey(std::string_view certificateBytes) {
    const std::lock_guard lock(mutex_);
    fileDigestKey_ = listDigestKey(certificateBytes);
}

VerificationResult ComponentFileList::verifyComponentFiles(const std::string& folder) {
    const std::lock_guard lock(mutex_);
    if (!loadComponentFileList(joinPath(folder, kComponentListFile))) return {VerificationOutcome::listNotLoaded, {}};
    if (verifyListedFiles()) return {VerificationOutcome::passed, {}};
    auto result = checkLibrarySignatures(folder);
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

bool ComponentFileList::verifyListedFiles() const {
    if (entries_.empty()) return false;
    return std::all_of(entries_.begin(), entries_.end(), [this](const auto& entry) { return verifyEntry(entry); });
}

bool ComponentFileList::verifyEntry(const ComponentFileEntry& entry) const {
    // An empty file, a negative size and an entry without digest never verify.
    if (entry.digest.size() != 32 || entry.size <= 0) return false;
    const auto path = joinPath(listFolder_, utf16ToUtf8(entry.name));
    const auto digest = hashRegularFile(path, fileDigestKey_, static_cast<uint64_t>(entry.size));
    return digest && std::equal(digest->begin(), digest->end(), entry.digest.begin(), entry.digest.end());
}

VerificationResult ComponentFileList::checkLibrarySignatures(const std::string& folder) const {
    const auto names = libraryNames(folder);
    if (!names) return {VerificationOutcome::noLibraryFound, {}};
    for (const auto& name : *names) {
        if (!containsFragment(name, config_.signedLibraryNames)) continue;
        const auto path = joinPath(folder, name);
        if (!checkFileSigner(path)) return {VerificationOutcome::libraryFailed, path};
    }
    return {VerificationOutcome::passed, {}};
}

bool ComponentFileList::checkFileSigner(const std::string& path) const {
    return checkFileSignature(path, config_.signerPolicy);
}

}  // namespace lumivane
