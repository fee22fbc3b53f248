// setting.ini beside the program: six settings, read afresh at every use, missing keys
// written back with their defaults.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/files.h"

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

    // Reads the file afresh (a change on disk is seen by the next load), but parses it only when
    // its identity changed since it was last parsed (SettingsCache). Missing keys are written
    // back with their defaults, all in one write.
    void load(const SettingsSource& source);

private:
    friend class SettingsCache;
    bool parse(const SettingsSource& source);
};

// The loads of setting.ini files: a file is parsed again only when its identity (device, inode,
// size, modification and change times; platform/files.h) is not the one it had when it was
// last parsed, or its stamps had not settled then. CSettingFile::load uses one for the process.
class SettingsCache {
public:
    using Clock = std::function<int64_t()>;  // the wall clock (tests put it ahead)
    explicit SettingsCache(Clock now = wallClockNanoseconds);

    void load(const SettingsSource& source, CSettingFile& into);
    // Times a file was parsed (tests).
    size_t parses() const { return parses_.load(); }

private:
    struct Entry {
        FileIdentity identity;
        std::string settingKey;
        std::string defaultServerAuthCode;
        CSettingFile values;
    };

    const Clock now_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::atomic<size_t> parses_{0};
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
