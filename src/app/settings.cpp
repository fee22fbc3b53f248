#include "app/settings.h"

#include <openssl/evp.h>

#include <vector>

#include "common/hex.h"
#include "common/openssl_ptr.h"
#include "common/text.h"
#include "platform/profile.h"

namespace lumivane {
namespace {

struct TextSetting {
    const char* section;
    const char* key;
    const char* defaultValue;
    std::string CSettingFile::*field;
};

// In load order: a new file gets its sections in this order.
constexpr TextSetting kVersionTexts[] = {
    {"StringFileInfo", "ProductVersion", "1.0.0.1", &CSettingFile::productVersion},
    {"ToolTip", "toolTipPrefix", "Corvelle-ORBELumivane45 - 版本 : ", &CSettingFile::toolTipPrefix},
    {"verInfo", "verInfo", "Corvelle ", &CSettingFile::verInfo},
};
constexpr TextSetting kInstallDir = {"NSIS_INSTALLER_FILE_INFO", "InstallDir", "Basic", &CSettingFile::installDir};
constexpr int32_t kDefaultPort = 46100;

// A missing key gets its default, which is written back with the others at the end of the load.
void loadText(CSettingFile& s, const ProfileSnapshot& file, std::vector<ProfileValue>& missing, const TextSetting& t) {
    std::string value = file.getString(t.section, t.key, "ERROR");
    if (value == "ERROR") {
        missing.push_back({t.section, t.key, t.defaultValue});
        value = t.defaultValue;
    }
    s.*t.field = std::move(value);
}

std::optional<std::vector<uint8_t>> aesKey(const std::string& keyHex) {
    auto key = hexDecode(keyHex);
    if (!key || key->size() != 32) return std::nullopt;
    return key;
}

std::string serverAuthCodeOf(const ProfileSnapshot& file, const SettingsSource& source) {
    const std::string stored = file.getString("SERVER_AUTH", "TAG_ServerAuthCode", "ERROR");
    return stored == "ERROR" ? source.defaultServerAuthCode : decipherServerAuthCode(stored, source.settingKey);
}

}  // namespace

// Parses the file; true when it had every key (nothing was written).
bool CSettingFile::parse(const SettingsSource& source) {
    const std::string& path = source.path;
    // One read serves every key; the missing keys are written to the file in one replacement,
    // and their defaults used at once.
    const ProfileSnapshot file(path);
    std::vector<ProfileValue> missing;
    for (const auto& t : kVersionTexts) loadText(*this, file, missing, t);

    port = file.getInt("Agent", "port", -1);
    if (port == -1) {
        port = kDefaultPort;
        missing.push_back({"Agent", "port", std::to_string(kDefaultPort)});
    }

    // The default code is used as it stands and never written back in plain form: a later
    // load would take it for an enciphered value.
    serverAuthCode = serverAuthCodeOf(file, source);

    loadText(*this, file, missing, kInstallDir);
    // The file keeps its value; the agent works with the default.
    refusedInstallDir.reset();
    if (!isFileNamePart(installDir)) {
        refusedInstallDir = std::move(installDir);
        installDir = kInstallDir.defaultValue;
    }
    if (missing.empty()) return true;
    writeProfileStrings(path, missing);
    return false;
}

void CSettingFile::load(const SettingsSource& source) {
    // Never destroyed: a request still running while the process exits may load the settings.
    static SettingsCache& cache = *new SettingsCache;
    cache.load(source, *this);
}

SettingsCache::SettingsCache(Clock now) : now_(std::move(now)) {}

void SettingsCache::load(const SettingsSource& source, CSettingFile& into) {
    const std::optional<FileIdentity> before = fileIdentity(source.path);
    if (before) {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(source.path);
        if (found != entries_.end() && found->second.identity == *before &&
            found->second.settingKey == source.settingKey &&
            found->second.defaultServerAuthCode == source.defaultServerAuthCode) {
            into = found->second.values;
            return;
        }
    }
    ++parses_;
    CSettingFile values;
    const bool complete = values.parse(source);
    // Kept only for a file that was read whole as it stood (no key written, nothing changed it
    // meanwhile) and whose stamps have settled: its next change must change its identity.
    if (complete && before && fileIdentity(source.path) == before && identitySettled(*before, now_())) {
        const std::lock_guard lock(mutex_);
        entries_[source.path] = Entry{*before, source.settingKey, source.defaultServerAuthCode, values};
    }
    into = std::move(values);
}

std::string readServerAuthCode(const SettingsSource& source) {
    return serverAuthCodeOf(ProfileSnapshot(source.path), source);
}

std::string encipherServerAuthCode(const std::string& code, const std::string& keyHex) {
    const auto key = aesKey(keyHex);
    if (!key) return {};
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    const unsigned char iv[16] = {};
    std::vector<unsigned char> out(code.size() + 32);
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key->data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n1, reinterpret_cast<const unsigned char*>(code.data()),
                          static_cast<int>(code.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
        return {};
    }
    return hexEncodeUpper(std::span(out.data(), static_cast<size_t>(n1 + n2)));
}

std::string decipherServerAuthCode(const std::string& valueHex, const std::string& keyHex) {
    const auto key = aesKey(keyHex);
    const auto data = hexDecode(valueHex);
    if (!key || !data) return {};
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    const unsigned char iv[16] = {};
    std::vector<unsigned char> out(data->size() + 32);
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key->data(), iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &n1, data->data(), static_cast<int>(data->size())) != 1) {
        return {};
    }
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) n2 = 0;
    std::string code(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n1 + n2));
    return code.substr(0, code.find('\0'));
}

}  // namespace lumivane
