/*
 * Builds the installation's values in one pass over install.ini: the data folder is settled first,
 * then every other key is read with a default, relative paths being joined to the program folder
 * or the data folder. Numbers below one fall back to the built-in limits. For a per-user
 * installation a second install.ini, in the user's data folder, is read last and can replace the
 * three secret values. The two split helpers turn the list keys into vectors.
 */
#include "app/install_config.h"

#include <cstdlib>
#include <iterator>

#include "platform/paths.h"
#include "platform/profile.h"

namespace lumivane {
namespace {

constexpr std::string_view kSection = "Install";

// Splits at commas and trims spaces (not tabs) around each item; inner spaces stay, so a name of
// several words is one item. Items left blank are dropped: "a, b c,," gives "a" and "b c".
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    // With <=, a trailing comma leads to one last, empty item at start == size, which substr
    // allows.
    while (start <= text.size()) {
        const auto end = text.find(',', start);
        const std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto first = item.find_first_not_of(' ');
        if (first != std::string::npos) items.push_back(item.substr(first, item.find_last_not_of(' ') - first + 1));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return items;
}

// Runs of spaces and tabs count as one separator, so no empty item arises; a comma would stay part
// of the item.
std::vector<std::string> splitBlanks(const std::string& text) {
    std::vector<std::string> items;
    size_t start = text.find_first_not_of(" \t");
    while (start != std::string::npos) {
        const size_t end = text.find_first_of(" \t", start);
        items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(" \t", end);
    }
    return items;
}

}  // namespace

InstallConfig loadInstallConfig(const std::string& programFolder) {
    // One reading of the file serves every key.
    const ProfileSnapshot ini(joinPath(programFolder, "install.ini"));
    const auto text = [&](std::string_view key, std::string_view fallback) {
        return ini.getString(kSection, key, fallback, 4096);
    };
    const auto pathIn = [&](const std::string& folder, std::string_view key, std::string_view fallback) {
        const std::string value = text(key, fallback);
        // The empty check must come first: front() needs at least one character.
        return !value.empty() && value.front() == '/' ? value : joinPath(folder, value);
    };
    const auto path = [&](std::string_view key, std::string_view fallback) { return pathIn(programFolder, key, fallback); };

    InstallConfig c;
    c.programFolder = programFolder;
    c.perUserData = ini.getInt(kSection, "perUserData", 0) != 0;
    // Must be set before the first dataPath call below, which joins relative values to it.
    c.dataFolder = c.perUserData ? perUserDataFolder() : programFolder;
    // The user's own files: in the data folder.
    const auto dataPath = [&](std::string_view key, std::string_view fallback) { return pathIn(c.dataFolder, key, fallback); };
    c.settingKey = text("settingKey", "");
    c.localCertFile = dataPath("localCertFile", "localhost.crt.der");
    c.localKeyFile = dataPath("localKeyFile", "localhost.key.der");
    c.componentListKey = path("componentListKey", "componentList.pub.pem");
    // Left empty when the key is unset: path() would join the empty value to the program folder,
    // and the field would no longer read as "use the localhost certificate".
    if (!text("componentListBinding", "").empty()) c.componentListBinding = path("componentListBinding", "");
    c.trustAnchorsFile = path("trustAnchors", "componentSigners.pem");
    c.signedLibraryNames = splitList(text(
        "signedLibraryNames",
        "VESKCapiATL,VESKPkcs11ATL,VESKCARD,VESKATM,VESKP11,VESKCSP,VESKToken,VESKReader,VESKHiCOS,"
        "VESKEMV,VESKCrypto,VESKUtil,VESKPdf"));
    c.acceptedIssuerNames = splitList(text("acceptedIssuerNames", "Lumivane Code Signing CA,Corvelle Code Signing,Corvelle Root CA"));
    c.defaultPin = text("defaultPin", "3a5c7e9b1d2f4860");
    c.defaultServerAuthCode = text("defaultServerAuthCode", "");
    c.symCryptText = text("symCryptText", "");
    c.platformKeyProvider = ini.getInt(kSection, "platformKeyProvider", 0) != 0;
    c.keyFolder = dataPath("keyFolder", "keys");
    c.certutilPath = text("certutilPath", "/usr/bin/certutil");
    c.firefoxCaFile = dataPath("firefoxCaFile", "VESK.crt");
    c.bindSessionsToOrigin = ini.getInt(kSection, "bindSessionsToOrigin", 1) != 0;
    // A limit below one would refuse every session: such a value takes the default.
    const auto limit = [&](std::string_view key, int32_t fallback) {
        const int32_t value = ini.getInt(kSection, key, fallback);
        return value >= 1 ? value : fallback;
    };
    // The fallback passed is the field's own initial value from the struct, so
    // maxSessionsPerOrigin=0 leaves 64.
    c.maxSessionsPerOrigin = limit("maxSessionsPerOrigin", c.maxSessionsPerOrigin);
    c.maxSessions = limit("maxSessions", c.maxSessions);
    c.maxBodyBytes = limit("maxBodyBytes", c.maxBodyBytes);
    c.allowedSites = splitBlanks(ini.getString("Sites", "allowed", "", 65536));
    // Only the exact word "allow" turns this on; any other value leaves it off.
    c.unattendedConsent = ini.getString("Consent", "unattended", "", 16) == "allow";
    const int32_t timeout = ini.getInt("Consent", "timeoutSeconds", c.consentTimeoutSeconds);
    c.consentTimeoutSeconds = timeout >= 1 ? timeout : c.consentTimeoutSeconds;
    if (c.perUserData) {
        // The user's own secret values, where the user's install.ini sets them.
        const ProfileSnapshot own(joinPath(c.dataFolder, "install.ini"));
        // Same order as kUserSecretKeys: the index pairs each field with its key, so both lists
        // must change together.
        std::string* const secrets[] = {&c.settingKey, &c.defaultServerAuthCode, &c.symCryptText};
        for (size_t i = 0; i < std::size(secrets); ++i) {
            // An empty or absent user value keeps the one from the program folder.
            if (std::string value = own.getString(kSection, kUserSecretKeys[i], "", 4096); !value.empty()) {
                *secrets[i] = std::move(value);
            }
        }
    }
    return c;
}

std::string perUserDataFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // An unset, empty or relative value falls back to ~/.local/share.
    const std::string base = data && data[0] == '/' ? std::string(data) : joinPath(homeFolder(), ".local/share");
    return joinPath(base, "lumivane");
}

}  // namespace lumivane
