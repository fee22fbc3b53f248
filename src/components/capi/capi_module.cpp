#include "components/capi/capi_module.h"

namespace lumivane {
namespace {

constexpr int32_t kCapiModuleId = 12;
constexpr std::u16string_view kCapiProgId = u"ORBECapiATL.CAPI";

// The outcome of a server authentication is kept by the component, as if it were its own
// last error, and its CAPI error code is cleared.
void reportServerAuth(const CapiModule& m, ServerAuthReport, int32_t code) {
    if (m.loaded != 1) return;
    m.binding.call(capi_exports::SetErrorCode, code);
    m.binding.SetCapiErrorCode();
}

}  // namespace

CapiModule::CapiModule(const LibraryLoader& loader) : BasicLibraryModule(kCapiProgId, kCapiModuleId, 0, loader) {}

const ModuleKind& capiModuleKind() {
    static const ModuleKind kind{
        .name = "CAPI",
        .moduleId = kCapiModuleId,
        .progId = kCapiProgId,
        .libraryFile = "VESKCapiATL.dll",
        .createdLog = "建立 CAPI 服務子程序",
        .loadFailedLog = "中介程式 CAPI DLL 載入失敗",
        .loadFailedAnswer = "中介程式 CAPI DLL 載入失敗",
        .shutdownLog = "中介程式即將結束, 強制結束 CAPI 元件, tokenId",
        .expiryLog = "子程式為 CAPI 元件",
        .create = createModule<CapiModule>,
        .load = loadLibraryModule<CapiModule>,
        .methods = capiMethods,
        .reportServerAuth = onModule<const CapiModule, reportServerAuth>,
    };
    return kind;
}

}  // namespace lumivane
