#include "components/capi/capi_module.h"

#include "components/library_module.h"

namespace lumivane {
namespace {

std::unique_ptr<ComponentModule> createCapi(const ModuleEnvironment&) {
    return std::make_unique<LibraryModule>(u"ORBECapiATL.CAPI", 12, 0);
}

std::optional<MethodAnswer> executeCapi(ComponentModule&, const ComponentCommand&, MethodContext&) {
    return std::nullopt;
}

}  // namespace

const ModuleKind& capiModuleKind() {
    static const ModuleKind kind{
        .name = "CAPI",
        .moduleId = 12,
        .progId = u"ORBECapiATL.CAPI",
        .libraryFile = "VESKCapiATL.dll",
        .createdLog = "建立 CAPI 服務子程序",
        .loadFailedLog = "中介程式 CAPI DLL 載入失敗",
        .loadFailedAnswer = "中介程式 CAPI DLL 載入失敗",
        .shutdownLog = "中介程式即將結束, 強制結束 CAPI 元件, tokenId",
        .expiryLog = "子程式為 CAPI 元件",
        .create = createCapi,
        .load = loadLibraryModule,
        .execute = executeCapi,
        .dllVersionIsProductVersion = true,
        .errorCode = libraryErrorCode,
        .errorMessage = libraryErrorMessage,
        .reportServerAuth = nullptr,
        .forceLogout = nullptr,
    };
    return kind;
}

}  // namespace lumivane
