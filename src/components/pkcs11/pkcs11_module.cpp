#include "components/pkcs11/pkcs11_module.h"

#include "app/install_config.h"
#include "common/text.h"
#include "trust/server_auth.h"

namespace lumivane {
namespace {

constexpr int32_t kPkcs11ModuleId = 11;
constexpr std::u16string_view kPkcs11ProgId = u"ORBEPkcs11ATL.PKCS11Lib";

std::unique_ptr<ComponentModule> createPkcs11(const ModuleEnvironment& env, const SessionOwner&) {
    const InstallConfig none;
    const InstallConfig& install = env.install ? *env.install : none;
    // install.ini is narrow text; a value that is no UTF-8 cannot be handed on and stays empty.
    const std::string& text = install.symCryptText;
    return std::make_unique<Pkcs11Module>(install.defaultPin, utf8ToUtf16OrEmpty(text));
}

// The component keeps the outcome of a server authentication as its own last error, with a
// text of its own: only acceptance and the failure each method can give are reported.
void reportServerAuth(const Pkcs11Module& m, ServerAuthReport what, int32_t code) {
    if (m.loaded != 1) return;
    const char16_t* text = nullptr;
    if (code == kAuthAccepted) text = u"成功(0)";
    else if (what == ServerAuthReport::verifyServerResponse && code == kAuthFailed) text = u"認證失敗";
    else if (what == ServerAuthReport::checkAuthenResponse && code == kAuthNotTrusted) text = u"下單主機不受信任, 認證失敗";
    if (text) m.binding.call(pkcs11_exports::SetErrorCode, code, text);
}

// A token left logged in would stay open to the next user of the card: the agent logs out of
// it whenever it ends the session itself. The answer is of no use then.
void forceLogout(const Pkcs11Module& m) {
    if (m.loaded == 1) m.binding.call(pkcs11_exports::Logout);
}

}  // namespace

Pkcs11Module::Pkcs11Module(std::string pin, std::u16string symCryptText, const LibraryLoader& loader)
    : BasicLibraryModule(kPkcs11ProgId, kPkcs11ModuleId, 0, loader), defaultPin(std::move(pin)) {
    binding.setSymCryptText(std::move(symCryptText));
}

const ModuleKind& pkcs11ModuleKind() {
    static const ModuleKind kind{
        .name = "PKCS11",
        .moduleId = kPkcs11ModuleId,
        .progId = kPkcs11ProgId,
        .libraryFile = "VESKPkcs11ATL.dll",
        .createdLog = "建立 PKCS11 服務子程序",
        .loadFailedLog = "中介程式 PKCS11 DLL 載入失敗",
        .loadFailedAnswer = "中介程式 PKCS11 DLL 載入失敗",
        .shutdownLog = "中介程式即將結束, 強制結束 PKCS11 元件, tokenId",
        .expiryLog = "子程式為 PKCS11 元件",
        .create = createPkcs11,
        .load = loadLibraryModule<Pkcs11Module>,
        .methods = pkcs11Methods,
        .reportServerAuth = onModule<const Pkcs11Module, reportServerAuth>,
        .forceLogout = onModule<const Pkcs11Module, forceLogout>,
        .loginConfirmsSignatures = true,
    };
    return kind;
}

}  // namespace lumivane
