#include "components/pkcs11/pkcs11_module.h"

#include "components/library_module.h"

namespace lumivane {
namespace {

std::unique_ptr<ComponentModule> createPkcs11(const ModuleEnvironment&) {
    return std::make_unique<LibraryModule>(u"ORBEPkcs11ATL.PKCS11Lib", 11, 0);
}

std::optional<MethodAnswer> executePkcs11(ComponentModule&, const ComponentCommand&, MethodContext&) {
    return std::nullopt;
}

}  // namespace

const ModuleKind& pkcs11ModuleKind() {
    static const ModuleKind kind{
        .name = "PKCS11",
        .moduleId = 11,
        .progId = u"ORBEPkcs11ATL.PKCS11Lib",
        .libraryFile = "VESKPkcs11ATL.dll",
        .createdLog = "建立 PKCS11 服務子程序",
        .loadFailedLog = "中介程式 PKCS11 DLL 載入失敗",
        .loadFailedAnswer = "中介程式 PKCS11 DLL 載入失敗",
        .shutdownLog = "中介程式即將結束, 強制結束 PKCS11 元件, tokenId",
        .expiryLog = "子程式為 PKCS11 元件",
        .create = createPkcs11,
        .load = loadLibraryModule,
        .execute = executePkcs11,
        .dllVersionIsProductVersion = true,
        .errorCode = libraryErrorCode,
        .errorMessage = libraryErrorMessage,
        .reportServerAuth = nullptr,
        .forceLogout = nullptr,
    };
    return kind;
}

}  // namespace lumivane
