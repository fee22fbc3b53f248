// Firefox's cert_override.txt as the agent finds it, holding anything: the update keeps every
// byte the file had, leaves it alone when it already holds every entry, and otherwise makes
// each entry a line of its own. Certificate bytes of any shape give entries or none.
#include <fuzzer/FuzzedDataProvider.h>

#include <span>
#include <string>
#include <vector>

#include "shell/firefox_override.h"
#include "fuzz_support.h"

namespace {

using namespace lumivane;

bool holdsLine(std::string_view content, std::string_view entry) {
    for (size_t start = 0; start <= content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line == entry) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int32_t port = input.ConsumeIntegral<int32_t>();
    const std::string certificate = input.ConsumeRandomLengthString(512);
    std::vector<std::string> entries;
    for (int i = input.ConsumeIntegralInRange(1, 3); i > 0; --i) entries.push_back(input.ConsumeRandomLengthString(80));
    const std::string content = input.ConsumeRemainingBytesAsString();

    const auto derived = overrideEntries(
        std::span(reinterpret_cast<const uint8_t*>(certificate.data()), certificate.size()), port);
    FUZZ_CHECK(derived.empty() || derived.size() == 3);

    // Entries as the agent makes them hold no line end; others are what the fuzzer chose.
    for (auto& entry : entries) std::erase_if(entry, [](char c) { return c == '\n' || c == '\r'; });
    const auto updated = completeOverrideFile(content, entries);
    if (content.empty()) {
        FUZZ_CHECK(updated && updated->starts_with(kOverrideHeader));
    } else if (!updated) {
        for (const auto& entry : entries) FUZZ_CHECK(holdsLine(content, entry));
    } else {
        FUZZ_CHECK(updated->starts_with(content));  // nothing the file held is lost
    }
    const std::string result = updated.value_or(content);
    for (const auto& entry : entries) FUZZ_CHECK(holdsLine(result, entry));
    return 0;
}
