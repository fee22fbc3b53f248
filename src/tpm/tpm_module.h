// The TPM module kind: a session whose module object holds a device key store instead of a
// component library, and whose method table serves device keys and the device's identity.
#pragma once

#include "sessions/module_kinds.h"
#include "tpm/device_key_store.h"

namespace lumivane {

// Ready from construction: nothing is loaded for it.
struct TpmModule : ComponentModule {
    // `keyOwner`: see DeviceKeyStore.
    explicit TpmModule(DeviceKeyStoreOptions options, std::string keyOwner = {});
    DeviceKeyStore keyStore;
};

const ModuleKind& tpmModuleKind();

// The kind's method table (the common methods are answered before it by the session frame);
// nullopt for a name it does not have.
std::optional<MethodAnswer> executeTpmMethod(TpmModule& module, const ComponentCommand& command);
bool hasTpmMethod(std::u16string_view name);

}  // namespace lumivane
