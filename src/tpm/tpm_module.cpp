#include "tpm/tpm_module.h"

#include <algorithm>
#include <array>

#include "app/install_config.h"
#include "common/numbers.h"
#include "common/text.h"
#include "tpm/device_identity.h"

namespace lumivane {
namespace {

constexpr int32_t kTpmModuleId = 14;
constexpr std::u16string_view kTpmProgId = u"VESKTPM.VESKTPMCtrl.1";

// Param1 as the store takes it: the narrow (UTF-8) form of the page's text.
std::string narrowParam(const ComponentCommand& command) {
    return utf16ToUtf8(command.param(1));
}

// A narrow text for the answer. Key texts are Base64 and identity texts come from the kernel;
// bytes that are not text at all count as nothing read.
std::u16string answerText(const std::string& narrow) {
    return isValidUtf8(narrow) ? utf8ToUtf16(narrow) : std::u16string();
}

// Every TPM answer has the code 0; failures travel in the value or as an empty text.
MethodAnswer storeResult(int32_t result) { return numberAnswer(0, result); }
MethodAnswer textResult(const std::string& narrow) { return textAnswer(0, answerText(narrow)); }

MethodAnswer setProvider(TpmModule& m, const ComponentCommand& c) {
    return storeResult(m.keyStore.openProvider(readDecimal(std::u16string_view(c.param(1)))));
}
MethodAnswer getDeviceId(TpmModule&, const ComponentCommand&) { return textResult(readMachineUuid()); }
MethodAnswer getMacAddress(TpmModule&, const ComponentCommand&) { return textResult(readMacAddress()); }
MethodAnswer getDeviceType(TpmModule&, const ComponentCommand&) { return textResult(readChassisType()); }
MethodAnswer genEccKey(TpmModule& m, const ComponentCommand& c) {
    return storeResult(m.keyStore.createKey(narrowParam(c)));
}
MethodAnswer getPubKey(TpmModule& m, const ComponentCommand&) { return textResult(m.keyStore.publicKey()); }
MethodAnswer selectSigner(TpmModule& m, const ComponentCommand& c) {
    return storeResult(m.keyStore.selectSignerKey(narrowParam(c)));
}
MethodAnswer sign(TpmModule& m, const ComponentCommand& c) { return storeResult(m.keyStore.signData(narrowParam(c))); }
MethodAnswer getSignature(TpmModule& m, const ComponentCommand&) { return textResult(m.keyStore.signature()); }

struct TpmMethod {
    std::u16string_view name;
    MethodAnswer (*run)(TpmModule&, const ComponentCommand&);
};

// GetAgentVersion, GetVersion and finalizeAgent belong to the table too; the session frame
// answers them before it reaches these rows.
constexpr std::array<TpmMethod, 9> kTpmMethods = {{
    {u"setProvider", setProvider},
    {u"getDeviceID", getDeviceId},
    {u"getMacAddress", getMacAddress},
    {u"getDeviceType", getDeviceType},
    {u"genECCKey", genEccKey},
    {u"getPubKey", getPubKey},
    {u"selectSigner", selectSigner},
    {u"sign", sign},
    {u"getSignature", getSignature},
}};

DeviceKeyStoreOptions storeOptions(const ModuleEnvironment& env) {
    if (!env.install) return {};
    return {env.install->keyFolder, env.install->platformKeyProvider};
}

// The session's keys are its owner's: a page finds and replaces only the keys its own origin made.
std::unique_ptr<ComponentModule> createTpm(const ModuleEnvironment& env, const SessionOwner& owner) {
    return std::make_unique<TpmModule>(storeOptions(env), owner.identity());
}

std::optional<MethodAnswer> executeTpm(ComponentModule& module, const ComponentCommand& command, MethodContext&) {
    // Only TPM sessions reach this table: their module is always a TpmModule.
    return executeTpmMethod(static_cast<TpmModule&>(module), command);
}

}  // namespace

TpmModule::TpmModule(DeviceKeyStoreOptions options, std::string keyOwner)
    : ComponentModule(kTpmProgId, kTpmModuleId, 1), keyStore(std::move(options), std::move(keyOwner)) {}

bool hasTpmMethod(std::u16string_view name) {
    return std::any_of(kTpmMethods.begin(), kTpmMethods.end(), [name](const TpmMethod& m) { return m.name == name; });
}

std::optional<MethodAnswer> executeTpmMethod(TpmModule& module, const ComponentCommand& command) {
    for (const auto& method : kTpmMethods) {
        if (command.method() == method.name) return method.run(module, command);
    }
    return std::nullopt;
}

const ModuleKind& tpmModuleKind() {
    static const ModuleKind kind{
        .name = "TPM",
        .moduleId = kTpmModuleId,
        .progId = kTpmProgId,
        .libraryFile = "",
        .createdLog = "建立 TPM 服務子程序",
        .loadFailedLog = "",
        .loadFailedAnswer = "",
        .shutdownLog = "",
        .expiryLog = "",
        .create = createTpm,
        .load = nullptr,
        .execute = executeTpm,
        .hasMethod = hasTpmMethod,
        .dllVersionIsProductVersion = false,
        .errorCode = nullptr,
        .errorMessage = nullptr,
        .reportServerAuth = nullptr,
        .forceLogout = nullptr,
    };
    return kind;
}

}  // namespace lumivane
