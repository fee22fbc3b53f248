/*
 * Returns an opener that asks at each call whether the system keeps device keys itself, then opens
 * either a system-store provider or a key-file provider for the given kind and owner.
 */
#include "tpm/key_provider.h"

#include "platform/key_storage.h"
#include "tpm/device_key_files.h"
#include "tpm/system_keys.h"

namespace lumivane {

KeyProviderOpener systemKeyProviders(std::string keyFolder) {
    return [keyFolder = std::move(keyFolder)](KeyProviderKind kind, const std::string& owner) {
        if (!systemKeepsDeviceKeys()) return KeyFileProvider::open(kind, keyFolder, owner);
        const auto storageKind =
            kind == KeyProviderKind::platform ? SystemKeyStorageKind::platform : SystemKeyStorageKind::software;
        return SystemKeyProvider::open(openSystemKeyStorage(storageKind), owner);
    };
}

}  // namespace lumivane
