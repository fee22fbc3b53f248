/*
 * Describes the CARD and ATM libraries as two constant records, each tying a module id and library
 * file to the functions that create the module, load it and list its methods. The constructors use
 * the same id and ProgID constants as the records, so a module and its kind agree.
 */
#include "components/card/card_modules.h"

namespace lumivane {
namespace {

constexpr int32_t kCardModuleId = 10;
constexpr int32_t kAtmModuleId = 13;
constexpr std::u16string_view kCardProgId = u"VESKCARD.VESKCARDCtrl.1";
constexpr std::u16string_view kAtmProgId = u"VESKATM.VESKATMCtrl.1";

}  // namespace

AtmModule::AtmModule(const LibraryLoader& loader) : BasicLibraryModule(kAtmProgId, kAtmModuleId, 0, loader) {}
CardModule::CardModule(const LibraryLoader& loader) : BasicLibraryModule(kCardProgId, kCardModuleId, 0, loader) {}

const ModuleKind& cardModuleKind() {
    // Built on the first call and shared by later ones, so callers may keep the reference.
    static const ModuleKind kind{
        .name = "CARD",
        .moduleId = kCardModuleId,
        .progId = kCardProgId,
        .libraryFile = "VESKCARD.dll",
        .createdLog = "建立 CARD 服務子程序",
        .loadFailedLog = "中介程式 CARD DLL 載入失敗",
        .loadFailedAnswer = "中介程式 CARD DLL 載入失敗",
        .shutdownLog = "中介程式即將結束, 強制結束 CARD 元件, tokenId",
        .create = createModule<CardModule>,
        .load = loadLibraryModule<CardModule>,
        .methods = cardMethods,
    };
    return kind;
}

const ModuleKind& atmModuleKind() {
    // Designated initializers must follow the member order of ModuleKind; members not named here,
    // such as shutdownLog, take their defaults.
    static const ModuleKind kind{
        .name = "ATM",
        .moduleId = kAtmModuleId,
        .progId = kAtmProgId,
        .libraryFile = "VESKATM.dll",
        .createdLog = "建立 ATM 服務子程序",
        .loadFailedLog = "中介程式 ATM DLL 載入失敗",
        .loadFailedAnswer = "中介程式 ATM OCX 載入失敗",
        .create = createModule<AtmModule>,
        .load = loadLibraryModule<AtmModule>,
        .methods = atmMethods,
        .serverAuthWithoutChallenge = true,
    };
    return kind;
}

}  // namespace lumivane
