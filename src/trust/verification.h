#pragma once

#include <string>

namespace lumivane {

// Outcome of the component file check that runs before every InitDLL.
enum class VerificationOutcome { passed, listNotLoaded, noLibraryFound, libraryFailed };

struct VerificationResult {
    VerificationOutcome outcome = VerificationOutcome::listNotLoaded;
    std::string failedPath;  // with libraryFailed: the full path of the failing file
    // The list loaded but its files did not verify, so the component signatures decided (also
    // when they then passed).
    bool listedFilesFailed = false;
};

}  // namespace lumivane
