// The INI reader and writer behind setting.ini and install.ini, over any file content: reads
// never fail, a written key reads back, and a write keeps every other key as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "app/install_config.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "platform/profile.h"

namespace {

using namespace lumivane;

const fuzz::ScratchFolder& scratch() {
    static const fuzz::ScratchFolder folder;
    return folder;
}

// A section, key or value that the file format can hold as it stands: no blanks at its ends,
// no quotes, no "=", "[" or line ends. Letter case is kept, as the lookups ignore it.
std::string plainName(FuzzedDataProvider& input, size_t maxLength) {
    static constexpr std::string_view alphabet = "aBcDeF_0123456789XyZ.";
    std::string out = input.ConsumeRandomLengthString(maxLength);
    for (char& c : out) c = alphabet[static_cast<uint8_t>(c) % alphabet.size()];
    return out.empty() ? std::string("k") : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string section = plainName(input, 12);
    const std::string key = plainName(input, 12);
    const std::string value = plainName(input, 99);
    const std::string otherSection = plainName(input, 12);
    const std::string otherKey = key + "_other";
    const std::string content = input.ConsumeRemainingBytesAsString();

    const std::string path = scratch().file("profile.ini");
    fuzz::writeBytes(path, content);

    // Reads of any content: a value or the default, cut to 99 UTF-16 units.
    const ProfileSnapshot snapshot(path);
    const std::string read = snapshot.getString(section, key, "DEFAULT");
    if (isValidUtf8(read)) FUZZ_CHECK(utf8ToUtf16(read).size() <= 99);
    FUZZ_CHECK(snapshot.getInt(section, key, -7) >= -7);
    FUZZ_CHECK(snapshot.getString(section, key, "x", 0).empty());
    const std::string otherBefore = getProfileString(path, otherSection, otherKey, "\x01", 4096);

    FUZZ_CHECK(writeProfileString(path, section, key, value));
    FUZZ_CHECK(getProfileString(path, section, key, "\x01") == value);
    FUZZ_CHECK(getProfileString(path, otherSection, otherKey, "\x01", 4096) == otherBefore);

    // The installation's values come from the same reader.
    fuzz::writeBytes(scratch().file("install.ini"), content);
    const InstallConfig install = loadInstallConfig(scratch().path());
    FUZZ_CHECK(!install.keyFolder.empty() && !install.localCertFile.empty());
    return 0;
}
