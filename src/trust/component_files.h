// Verification of the component files before any InitDLL builds a module: the maker-signed
// list "Lumivane.ini" first, the components' own signatures when the list does not match.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.h"
#include "trust/component_list_text.h"
#include "trust/file_digests.h"
#include "trust/file_signer.h"
#include "trust/verification.h"

namespace lumivane {

inline constexpr std::string_view kComponentListFile = "Lumivane.ini";

// What the installation configures for the checks (install.ini), with full paths.
struct ComponentTrustConfig {
    std::string componentListKeyFile;              // the maker's RSA public key, PEM
    std::vector<std::string> signedLibraryNames;   // file-name fragments of signed libraries
    SignerPolicy signerPolicy;                     // trust anchors and accepted issuer fragments
};

// The names matching "*.dll" (either case) in the folder, sorted so that every walk goes the
// same way; nullopt when the folder cannot be read or holds none.
std::optional<std::vector<std::string>> libraryNames(const std::string& folder);

struct InstallConfig;

// The checks' part of the installation's values.
ComponentTrustConfig componentTrustConfig(const InstallConfig& install);

class ComponentFileList {
public:
    // `now`: the wall clock that tells whether a file's stamps have settled (tests put it ahead).
    explicit ComponentFileList(ComponentTrustConfig config, FileDigests::Clock now = wallClockNanoseconds);

    // Derives the key of the file digests from the localhost certificate file's bytes (none
    // when the file was missing). Called once, before the service starts.
    void setDigestKey(std::string_view certificateBytes);

    // Loads the list of `folder` afresh and checks every listed file against it and, when the
    // list does not match, checks the signatures of the libraries in the folder. A listed file
    // is hashed again only when its identity changed since its digest was computed (FileDigests).
    // `libraryFile`, when not empty, is the library that the InitDLL is to load: it is read once,
    // into a sealed copy hashed as it is read, that the checks run on, and a result that passes
    // hands that copy over. Verifications run side by side; only two checks of one file take
    // turns.
    VerificationResult verifyComponentFiles(const std::string& folder, std::string_view libraryFile = {});

    // Listed files hashed so far: those whose digest was not taken from memory (tests).
    size_t filesHashed() const { return digests_.filesHashed(); }

private:
    class FileReads;
    struct LoadedList {
        std::string folder;
        std::vector<ComponentFileEntry> entries;
    };

    std::optional<LoadedList> loadComponentFileList(const std::string& listPath) const;
    bool verifyListedFiles(const LoadedList& list, FileReads& reads, VerificationResult& result);
    bool checkFileSigner(std::string_view file) const;
    VerificationResult checkLibrarySignatures(const std::string& folder, FileReads& reads) const;
    bool verifyEntry(const LoadedList& list, const ComponentFileEntry& entry, FileReads& reads,
                     VerificationResult& result);
    std::string digestKey() const;

    const ComponentTrustConfig config_;
    mutable std::mutex keyMutex_;
    std::string fileDigestKey_;  // 32 bytes once set
    FileDigests digests_;
};

}  // namespace lumivane
