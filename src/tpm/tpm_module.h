// The TPM module kind: a session whose module object holds a device key store instead of a
// component library, and whose method table serves device keys and the device's identity.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sessions/module_kinds.h"
#include "tpm/device_identity.h"
#include "tpm/device_key_store.h"

namespace lumivane {

// Ready from construction: nothing is loaded for it.
struct TpmModule : ComponentModule {
    // `keyOwner`: see DeviceKeyStore. `sysfsRoot`: where the identity methods read the machine's
    // UUID, chassis type and network adapters.
    explicit TpmModule(DeviceKeyStoreOptions options, std::string keyOwner = {},
                       std::string_view sysfsRoot = kSysfsRoot);
    DeviceKeyStore keyStore;
    std::string sysfsRoot;
};

const ModuleKind& tpmModuleKind();

// The kind's method table (the common methods are answered before it by the session frame).
std::span<const MethodRow> tpmMethods();

}  // namespace lumivane
