// setting.ini holding anything: the load never fails, repairs what is missing so that the next
// load reads the same settings, and the enciphered server-authentication code survives a
// round trip through the cipher.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "app/settings.h"
#include "fuzz_support.h"

namespace {

using namespace lumivane;

constexpr const char* kSettingKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

const fuzz::ScratchFolder& scratch() {
    static const fuzz::ScratchFolder folder;
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string code = input.ConsumeRandomLengthString(64);
    const std::string content = input.ConsumeRemainingBytesAsString();

    const std::string stored = encipherServerAuthCode(code, kSettingKey);
    FUZZ_CHECK(decipherServerAuthCode(stored, kSettingKey) == code.substr(0, code.find('\0')));
    decipherServerAuthCode(content.substr(0, 200), kSettingKey);  // any text as a stored code

    const SettingsSource source{scratch().file("setting.ini"), kSettingKey, "DEFAULT1-0000-1111-2222"};
    fuzz::writeBytes(source.path, content);
    CSettingFile first;
    first.load(source);
    CSettingFile second;
    second.load(source);
    FUZZ_CHECK(second.productVersion == first.productVersion);
    FUZZ_CHECK(second.installDir == first.installDir);
    FUZZ_CHECK(second.port == first.port);
    FUZZ_CHECK(second.serverAuthCode == first.serverAuthCode);
    FUZZ_CHECK(first.port >= 0);
    return 0;
}
