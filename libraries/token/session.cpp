// Sessions and log-ins, each owned by one object that closes it.
#include "token/token.h"

namespace lumivane::token {

Session Session::open(std::shared_ptr<Module> module, CK_SLOT_ID slot, bool readWrite, Error& error) {
    Session session;
    if (!module) {
        fail(error, kModuleNotLoaded, "no PKCS#11 module");
        return session;
    }
    CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    if (!check(module->functions()->C_OpenSession(slot, flags, nullptr, nullptr, &handle), "C_OpenSession", error))
        return session;
    session.module_ = std::move(module);
    session.handle_ = handle;
    session.slot_ = slot;
    return session;
}

Session::~Session() { close(); }

Session::Session(Session&& other) noexcept
    : module_(std::move(other.module_)), handle_(other.handle_), slot_(other.slot_) {
    other.module_.reset();
    other.handle_ = CK_INVALID_HANDLE;
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        close();
        module_ = std::move(other.module_);
        handle_ = other.handle_;
        slot_ = other.slot_;
        other.module_.reset();
        other.handle_ = CK_INVALID_HANDLE;
    }
    return *this;
}

void Session::close() {
    if (module_ && handle_ != CK_INVALID_HANDLE) module_->functions()->C_CloseSession(handle_);
    module_.reset();
    handle_ = CK_INVALID_HANDLE;
}

CK_FUNCTION_LIST* Session::functions() const { return module_ ? module_->functions() : nullptr; }

bool Session::alive(Error& error) const {
    if (!module_) return fail(error, kNoToken, "no session open");
    CK_SESSION_INFO info{};
    return check(functions()->C_GetSessionInfo(handle_, &info), "C_GetSessionInfo", error);
}

bool Session::loggedIn() const {
    if (!module_) return false;
    CK_SESSION_INFO info{};
    if (functions()->C_GetSessionInfo(handle_, &info) != CKR_OK) return false;
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

Login Login::user(Session& session, std::string_view pin, Error& error) {
    Login login;
    if (!session.isOpen()) {
        fail(error, kNoToken, "no session open");
        return login;
    }
    const CK_RV rv = session.functions()->C_Login(
        session.handle(), CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    if (rv != CKR_USER_ALREADY_LOGGED_IN && !check(rv, "C_Login", error)) return login;
    login.session_ = &session;
    return login;
}

Login::~Login() { logout(); }

Login::Login(Login&& other) noexcept : session_(other.session_) { other.session_ = nullptr; }

Login& Login::operator=(Login&& other) noexcept {
    if (this != &other) {
        logout();
        session_ = other.session_;
        other.session_ = nullptr;
    }
    return *this;
}

void Login::logout() {
    if (session_ && session_->isOpen()) session_->functions()->C_Logout(session_->handle());
    session_ = nullptr;
}

bool setPin(Session& session, std::string_view oldPin, std::string_view newPin, Error& error) {
    if (!session.isOpen()) return fail(error, kNoToken, "no session open");
    if (newPin.empty()) return fail(error, kBadInput, "the new PIN is empty");
    return check(session.functions()->C_SetPIN(
                     session.handle(), reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(oldPin.data())), oldPin.size(),
                     reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(newPin.data())), newPin.size()),
                 "C_SetPIN", error);
}

}  // namespace lumivane::token
