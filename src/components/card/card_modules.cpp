#include "components/card/card_modules.h"

#include "components/library_module.h"

namespace lumivane {
namespace {

std::unique_ptr<ComponentModule> createCard(const ModuleEnvironment&) {
    return std::make_unique<LibraryModule>(u"VESKCARD.VESKCARDCtrl.1", 10, 0);
}

std::unique_ptr<ComponentModule> createAtm(const ModuleEnvironment&) {
    return std::make_unique<LibraryModule>(u"VESKATM.VESKATMCtrl.1", 13, 0);
}

std::optional<MethodAnswer> executeCard(ComponentModule&, const ComponentCommand&, MethodContext&) {
    return std::nullopt;
}

}  // namespace

const ModuleKind& cardModuleKind() {
    static const ModuleKind kind{
        .name = "CARD",
        .moduleId = 10,
        .progId = u"VESKCARD.VESKCARDCtrl.1",
        .libraryFile = "VESKCARD.dll",
        .createdLog = "建立 CARD 服務子程序",
        .loadFailedLog = "中介程式 CARD DLL 載入失敗",
        .loadFailedAnswer = "中介程式 CARD DLL 載入失敗",
        .shutdownLog = "中介程式即將結束, 強制結束 CARD 元件, tokenId",
        .expiryLog = "",
        .create = createCard,
        .load = loadLibraryModule,
        .execute = executeCard,
        .dllVersionIsProductVersion = false,
        .errorCode = nullptr,
        .errorMessage = nullptr,
        .reportServerAuth = nullptr,
        .forceLogout = nullptr,
    };
    return kind;
}

const ModuleKind& atmModuleKind() {
    static const ModuleKind kind{
        .name = "ATM",
        .moduleId = 13,
        .progId = u"VESKATM.VESKATMCtrl.1",
        .libraryFile = "VESKATM.dll",
        .createdLog = "建立 ATM 服務子程序",
        .loadFailedLog = "中介程式 ATM DLL 載入失敗",
        .loadFailedAnswer = "中介程式 ATM OCX 載入失敗",
        .shutdownLog = "",
        .expiryLog = "",
        .create = createAtm,
        .load = loadLibraryModule,
        .execute = executeCard,
        .dllVersionIsProductVersion = false,
        .errorCode = nullptr,
        .errorMessage = nullptr,
        .reportServerAuth = nullptr,
        .forceLogout = nullptr,
    };
    return kind;
}

}  // namespace lumivane
