#include "tpm/tpm_module.h"

#include <vector>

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
    return utf8ToUtf16OrEmpty(narrow);
}

// Every TPM answer has the code 0; failures travel in the value or as an empty text.
MethodAnswer storeResult(int32_t result) { return numberAnswer(0, result); }
MethodAnswer textResult(const std::string& narrow) { return textAnswer(0, answerText(narrow)); }

MethodAnswer setProvider(TpmModule& m, const ComponentCommand& c) {
    return storeResult(m.keyStore.openProvider(readDecimal(std::u16string_view(c.param(1)))));
}
MethodAnswer getDeviceId(TpmModule& m, const ComponentCommand&) { return textResult(readMachineUuid(m.sysfsRoot)); }
MethodAnswer getMacAddress(TpmModule& m, const ComponentCommand&) { return textResult(readMacAddress(m.sysfsRoot)); }
MethodAnswer getDeviceType(TpmModule& m, const ComponentCommand&) { return textResult(readChassisType(m.sysfsRoot)); }
MethodAnswer genEccKey(TpmModule& m, const ComponentCommand& c) {
    return storeResult(m.keyStore.createKey(narrowParam(c)));
}
MethodAnswer getPubKey(TpmModule& m, const ComponentCommand&) { return textResult(m.keyStore.publicKey()); }
MethodAnswer selectSigner(TpmModule& m, const ComponentCommand& c) {
    return storeResult(m.keyStore.selectSignerKey(narrowParam(c)));
}
MethodAnswer sign(TpmModule& m, const ComponentCommand& c) { return storeResult(m.keyStore.signData(narrowParam(c))); }
MethodAnswer getSignature(TpmModule& m, const ComponentCommand&) { return textResult(m.keyStore.signature()); }

DeviceKeyStoreOptions storeOptions(const ModuleEnvironment& env) {
    if (!env.install) return {};
    return {env.install->keyFolder, env.install->platformKeyProvider};
}

// The session's keys are its owner's: a page finds and replaces only the keys its own origin made.
std::unique_ptr<ComponentModule> createTpm(const ModuleEnvironment& env, const SessionOwner& owner) {
    return std::make_unique<TpmModule>(storeOptions(env), owner.identity());
}

}  // namespace

TpmModule::TpmModule(DeviceKeyStoreOptions options, std::string keyOwner, std::string_view sysfs)
    : ComponentModule(kTpmProgId, kTpmModuleId, 1), keyStore(std::move(options), std::move(keyOwner)),
      sysfsRoot(sysfs) {}

// GetAgentVersion, GetVersion and finalizeAgent belong to the table too; the session frame
// answers them before it reaches these rows.
std::span<const MethodRow> tpmMethods() {
    // Every answer has the code 0 (see storeResult, textResult).
    const auto number = [](std::vector<ParamUse> params = {}) {
        return methodShape(ResultForm::number, AnswerCode::always0, std::move(params));
    };
    const MethodShape text = methodShape(ResultForm::text, AnswerCode::always0);
    static const std::vector<MethodRow> methods = {
        shaped(number({numberParam(1)}), moduleRow<TpmModule>(u"setProvider", setProvider)),
        shaped(text, moduleRow<TpmModule>(u"getDeviceID", getDeviceId)),
        shaped(text, moduleRow<TpmModule>(u"getMacAddress", getMacAddress)),
        shaped(text, moduleRow<TpmModule>(u"getDeviceType", getDeviceType)),
        // The device keys belong to the origin that made them (the key store's own rule).
        marked(Effects{.keys = KeyUse::changesStore},
               shaped(number({textParam(1)}), moduleRow<TpmModule>(u"genECCKey", genEccKey))),
        shaped(text, moduleRow<TpmModule>(u"getPubKey", getPubKey)),
        shaped(number({textParam(1)}), moduleRow<TpmModule>(u"selectSigner", selectSigner)),
        marked(Effects{.keys = KeyUse::signsOrDecrypts}, shaped(number({textParam(1)}), moduleRow<TpmModule>(u"sign", sign))),
        shaped(text, moduleRow<TpmModule>(u"getSignature", getSignature)),
    };
    return methods;
}

const ModuleKind& tpmModuleKind() {
    static const ModuleKind kind{
        .name = "TPM",
        .moduleId = kTpmModuleId,
        .progId = kTpmProgId,
        .createdLog = "建立 TPM 服務子程序",
        .create = createTpm,
        .methods = tpmMethods,
        .keysBelongToOrigin = true,
    };
    return kind;
}

}  // namespace lumivane
