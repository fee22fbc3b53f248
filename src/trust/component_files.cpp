#include "trust/component_files.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "app/install_config.h"
#include "common/hex.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/paths.h"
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
    const auto entries = folderEntries(folder);
    if (!entries) return std::nullopt;
    std::vector<std::string> names;
    std::copy_if(entries->begin(), entries->end(), std::back_inserter(names), isLibraryName);
    if (names.empty()) return std::nullopt;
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

// What one verification reads. The library that the InitDLL is to load is read once, into a
// sealed copy (hashed with the digest key as it is read) that both checks use and a passing
// result hands over: what was checked is what is loaded. Every other file is only hashed, or
// read whole for its signature.
class ComponentFileList::FileReads {
public:
    FileReads(const std::string& library, FileDigests& digests, std::string digestKey)
        : libraryPath_(library),
          library_(library.empty() ? std::string() : comparablePath(library)),
          digests_(digests),
          digestKey_(std::move(digestKey)) {}

    bool isLibrary(const std::string& path) const { return !library_.empty() && comparablePath(path) == library_; }
    // The library that the InitDLL is to load, as the caller named it; empty for none.
    const std::string& libraryPath() const { return libraryPath_; }
    // Whether the list named the library and its copy matched the list's entry.
    bool libraryListed() const { return listed_; }
    void markLibraryListed() { listed_ = true; }
    const std::string& digestKey() const { return digestKey_; }

    // The library's copy; with `expectedSize`, a file of another length is not read at all. Null
    // when it cannot be read. The copy is made in the file's turn, as any check of that file.
    SealedCopyPtr libraryCopy(const std::string& path, std::optional<uint64_t> expectedSize = std::nullopt) {
        if (!copy_) {
            const auto turn = digests_.turnOf(path);
            std::string error;  // a file that cannot be read fails its check, which says nothing more
            copy_ = SealedCopy::read(path, error, expectedSize, digestKey_);
        }
        return copy_;
    }

private:
    std::string libraryPath_;
    std::string library_;
    FileDigests& digests_;
    std::string digestKey_;
    SealedCopyPtr copy_;
    bool listed_ = false;
};

ComponentFileList::ComponentFileList(ComponentTrustConfig config, FileDigests::Clock now)
    : config_(std::move(config)), digests_(std::move(now)) {}

void ComponentFileList::setDigestKey(std::string_view certificateBytes) {
    const std::lock_guard lock(keyMutex_);
    fileDigestKey_ = listDigestKey(certificateBytes);
}

std::string ComponentFileList::digestKey() const {
    const std::lock_guard lock(keyMutex_);
    return fileDigestKey_;
}

VerificationResult ComponentFileList::verifyComponentFiles(const std::string& folder, std::string_view libraryFile) {
    const auto list = loadComponentFileList(joinPath(folder, kComponentListFile));
    if (!list) return {VerificationOutcome::listNotLoaded, {}};
    FileReads reads(libraryFile.empty() ? std::string() : joinPath(folder, libraryFile), digests_, digestKey());
    VerificationResult listed{VerificationOutcome::passed, {}};
    // The list vouches only for the files it names: a library to load that it does not name
    // (one planted beside the listed ones) is treated as a listed file that does not match, so
    // that only its own component signature can still pass it. A library that is not there is
    // left to the loader, which reports it missing.
    if (verifyListedFiles(*list, reads, listed) &&
        (reads.libraryPath().empty() || reads.libraryListed() || !fileExists(reads.libraryPath()))) {
        return listed;
    }
    auto result = checkLibrarySignatures(folder, reads);
    result.listedFilesFailed = true;
    return result;
}

std::optional<ComponentFileList::LoadedList> ComponentFileList::loadComponentFileList(const std::string& listPath) const {
    const auto text = readRegularFile(listPath);
    if (!text || text->empty() || text->size() % 2 != 0) return std::nullopt;
    const auto sealed = hexDecode(*text);
    const auto key = readPublicKeyPem(config_.componentListKeyFile);
    if (!sealed || !key) return std::nullopt;
    const auto plaintext = recoverListText(*sealed, key.get());
    if (!plaintext) return std::nullopt;
    return LoadedList{folderOf(listPath), parseComponentList(*plaintext)};
}

bool ComponentFileList::verifyListedFiles(const LoadedList& list, FileReads& reads, VerificationResult& result) {
    if (list.entries.empty()) return false;
    return std::all_of(list.entries.begin(), list.entries.end(),
                       [&](const auto& entry) { return verifyEntry(list, entry, reads, result); });
}

bool ComponentFileList::verifyEntry(const LoadedList& list, const ComponentFileEntry& entry, FileReads& reads,
                                    VerificationResult& result) {
    // An empty file, a negative size and an entry without digest never verify.
    if (entry.digest.size() != 32 || entry.size <= 0) return false;
    const auto size = static_cast<uint64_t>(entry.size);
    const auto path = joinPath(list.folder, utf16ToUtf8(entry.name));
    std::optional<Sha256Digest> digest;
    SealedCopyPtr copy;
    if (reads.isLibrary(path)) {
        // The library is always read anew: what the session loads is this very copy.
        copy = reads.libraryCopy(path, size);
        if (copy && copy->bytes().size() == size) digest = copy->digest();
    } else {
        digest = digests_.digest(path, reads.digestKey(), size);
    }
    if (!digest || !std::equal(digest->begin(), digest->end(), entry.digest.begin(), entry.digest.end())) return false;
    if (copy) {
        result.addChecked(copy);
        reads.markLibraryListed();
    }
    return true;
}

VerificationResult ComponentFileList::checkLibrarySignatures(const std::string& folder, FileReads& reads) const {
    const auto names = libraryNames(folder);
    if (!names) return {VerificationOutcome::noLibraryFound, {}};
    VerificationResult result{VerificationOutcome::passed, {}};
    for (const auto& name : *names) {
        if (!containsFragment(name, config_.signedLibraryNames)) continue;
        const auto path = joinPath(folder, name);
        if (reads.isLibrary(path)) {
            const SealedCopyPtr copy = reads.libraryCopy(path);
            if (!copy || !checkFileSigner(copy->bytes())) return {VerificationOutcome::libraryFailed, path};
            result.addChecked(copy);
        } else {
            const auto file = readRegularFile(path);
            if (!file || !checkFileSigner(*file)) return {VerificationOutcome::libraryFailed, path};
        }
    }
    // The library to load is vouched for whatever its name: by its list entry when that matched,
    // else by its signature. The fragments come from install.ini, and a library they do not mark
    // would otherwise load with no check at all. One that is not there is left to the loader,
    // which reports it missing.
    const std::string& library = reads.libraryPath();
    if (!library.empty() && !result.checkedCopy(library) && fileExists(library)) {
        const SealedCopyPtr copy = reads.libraryCopy(library);
        if (!copy || !(reads.libraryListed() || checkFileSigner(copy->bytes()))) {
            return {VerificationOutcome::libraryFailed, library};
        }
        result.addChecked(copy);
    }
    return result;
}

bool ComponentFileList::checkFileSigner(std::string_view file) const {
    return checkSignature(file, config_.signerPolicy);
}

}  // namespace lumivane
