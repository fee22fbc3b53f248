#pragma once

#include <map>
#include <string>

#include "common/text.h"
#include "platform/paths.h"
#include "platform/sealed_copy.h"

namespace lumivane {

// Outcome of the component file check that runs before every InitDLL.
enum class VerificationOutcome { passed, listNotLoaded, noLibraryFound, libraryFailed };

struct VerificationResult {
    VerificationOutcome outcome = VerificationOutcome::listNotLoaded;
    std::string failedPath;  // with libraryFailed: the full path of the failing file
    // The list loaded but its files did not verify, so the component signatures decided (also
    // when they then passed).
    bool listedFilesFailed = false;
    // With passed: the copies of the files that the check read and vouched for, by path. A
    // library among them is loaded from its copy, never read again.
    std::map<std::string, SealedCopyPtr> checkedCopies{};

    void addChecked(const SealedCopyPtr& copy) { checkedCopies[normalPath(copy->path())] = copy; }
    // The checked copy of the file at `path`, or null when the check did not read it.
    SealedCopyPtr checkedCopy(const std::string& path) const {
        const auto it = checkedCopies.find(normalPath(path));
        return it == checkedCopies.end() ? nullptr : it->second;
    }

private:
    static std::string normalPath(const std::string& path) { return comparablePath(path); }
};

}  // namespace lumivane
