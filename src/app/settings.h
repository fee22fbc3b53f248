// setting.ini beside the program: six settings, read afresh at every use, missing keys
// written back with their defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumivane {

// Where the settings live and the installation values needed to read them.
struct SettingsSource {
    std::string path;                   // setting.ini
    std::string settingKey;             // 64 hex digits, AES-256 key of TAG_ServerAuthCode
    std::string defaultServerAuthCode;  // used while the file holds no enciphered code
};

// One load of setting.ini. Texts are UTF-8, the narrow text of this platform.
struct CSettingFile {
    std::string productVersion;
    std::string toolTipPrefix;
    std::string verInfo;
    // The installation name, part of the log files' names: a value of the file that
    // isFileNamePart refuses (a path, "..", a NUL or another control byte, over 64 bytes, empty)
    // is replaced by "Basic", and the refused value is kept in `refusedInstallDir` for the log.
    std::string installDir;
    std::optional<std::string> refusedInstallDir;
    int32_t port = 0;
    std::string serverAuthCode;

    void load(const SettingsSource& source);
};

// AES-256-CBC with a zero IV and PKCS#7 padding, as TAG_ServerAuthCode stores the code.
// `keyHex` is 64 hex digits. Deciphering keeps what the cipher gave before a failing final block,
// and the code ends at its first NUL byte.
std::string encipherServerAuthCode(const std::string& code, const std::string& keyHex);
std::string decipherServerAuthCode(const std::string& valueHex, const std::string& keyHex);

// The server-authentication code as the settings give it, without writing anything: the
// deciphered TAG_ServerAuthCode, or the installation's default while the file holds none.
std::string readServerAuthCode(const SettingsSource& source);

}  // namespace lumivane
