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
    explicit ComponentFileList(ComponentTrustConfig config);

    // Derives the key of the file digests from the localhost certificate file's bytes (none
    // when the file was missing). Called once, before the service starts.
    void setDigestKey(std::string_view certificateBytes);

    // Loads the list of `folder` afresh, re-reads every listed file and, when the list does
    // not match, checks the signatures of the libraries in the folder. `libraryFile`, when not
    // empty, is the library that the InitDLL is to load: it is read once, into a sealed copy that
    // the checks run on, and a result that passes hands that copy over. Verifications are
    // serialised: the entries are shared state.
    VerificationResult verifyComponentFiles(const std::string& folder, std::string_view libraryFile = {});

private:
    class FileReads;

    bool loadComponentFileList(const std::string& listPath);
    bool verifyListedFiles(FileReads& reads, VerificationResult& result) const;
    bool checkFileSigner(std::string_view file) const;
    VerificationResult checkLibrarySignatures(const std::string& folder, FileReads& reads) const;
    bool verifyEntry(const ComponentFileEntry& entry, FileReads& reads, VerificationResult& result) const;

    const ComponentTrustConfig config_;
    std::mutex mutex_;
    std::vector<ComponentFileEntry> entries_;
    std::string listFolder_;
    std::string fileDigestKey_;  // 32 bytes once set
};

}  // namespace lumivane
