// Linux keeps no store of signing keys for its users: the agent keeps device keys as files in
// its key folder, made and used through OpenSSL.
#include "platform/key_storage.h"

namespace lumivane {

bool systemKeepsDeviceKeys() { return false; }

std::unique_ptr<SystemKeyStorage> openSystemKeyStorage(SystemKeyStorageKind) { return nullptr; }

}  // namespace lumivane
