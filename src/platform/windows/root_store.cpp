// The current user's Root store through CryptoAPI (crypt32.dll). The few functions and constants
// used are declared here from their documented signatures and values and found at run time, so
// the rest of the program keeps its own view of the system's headers.
#include "platform/root_store.h"

#include <windows.h>

#include <cstdint>
#include <utility>

namespace lumivane {
namespace {

using CertStore = void*;
using CertContext = const void*;

// dwEncodingType: X509_ASN_ENCODING | PKCS_7_ASN_ENCODING.
constexpr DWORD kEncoding = 0x00000001 | 0x00010000;
// lpszStoreProvider CERT_STORE_PROV_SYSTEM_W (10), with dwFlags CERT_SYSTEM_STORE_CURRENT_USER
// (1 << 16): pvPara is the store's name.
constexpr uintptr_t kSystemStoreProvider = 10;
constexpr DWORD kCurrentUser = 0x00010000;
// CERT_STORE_PROV_SYSTEM_REGISTRY_W (13): the user's own registry part of that store only. A
// removal goes through it: the system store is a collection, and wine takes a certificate
// deleted through the collection out of the collection's view but not out of the registry.
constexpr uintptr_t kSystemRegistryProvider = 13;
// CertAddEncodedCertificateToStore: CERT_STORE_ADD_NEW (1) fails with CRYPT_E_EXISTS when the
// certificate is in the store already.
constexpr DWORD kAddNew = 1;
constexpr DWORD kCryptExists = 0x80092005;
// CertFindCertificateInStore: CERT_FIND_EXISTING (CERT_COMPARE_EXISTING 13 << CERT_COMPARE_SHIFT 16).
constexpr DWORD kFindExisting = 13u << 16;

using OpenStore = CertStore(WINAPI*)(LPCSTR provider, DWORD encoding, uintptr_t cryptProvider, DWORD flags,
                                     const void* parameter);
using CloseStore = BOOL(WINAPI*)(CertStore store, DWORD flags);
using AddEncoded = BOOL(WINAPI*)(CertStore store, DWORD encoding, const BYTE* der, DWORD size, DWORD disposition,
                                 CertContext* added);
using CreateContext = CertContext(WINAPI*)(DWORD encoding, const BYTE* der, DWORD size);
using FreeContext = BOOL(WINAPI*)(CertContext context);
using FindInStore = CertContext(WINAPI*)(CertStore store, DWORD encoding, DWORD findFlags, DWORD findType,
                                         const void* findParameter, CertContext previous);
using DeleteFromStore = BOOL(WINAPI*)(CertContext context);

struct Crypt32 {
    OpenStore open = nullptr;
    CloseStore close = nullptr;
    AddEncoded add = nullptr;
    CreateContext create = nullptr;
    FreeContext free = nullptr;
    FindInStore find = nullptr;
    DeleteFromStore remove = nullptr;
    bool loaded() const { return open && close && add && create && free && find && remove; }
};

template <typename T>
T entry(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// crypt32.dll stays loaded for the process once it is.
const Crypt32& crypt32() {
    static const Crypt32 functions = [] {
        Crypt32 f;
        const HMODULE module = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return f;
        f.open = entry<OpenStore>(module, "CertOpenStore");
        f.close = entry<CloseStore>(module, "CertCloseStore");
        f.add = entry<AddEncoded>(module, "CertAddEncodedCertificateToStore");
        f.create = entry<CreateContext>(module, "CertCreateCertificateContext");
        f.free = entry<FreeContext>(module, "CertFreeCertificateContext");
        f.find = entry<FindInStore>(module, "CertFindCertificateInStore");
        f.remove = entry<DeleteFromStore>(module, "CertDeleteCertificateFromStore");
        return f;
    }();
    return functions;
}

class Store {
public:
    explicit Store(uintptr_t provider = kSystemStoreProvider) {
        if (crypt32().loaded()) {
            store_ = crypt32().open(reinterpret_cast<LPCSTR>(provider), 0, 0, kCurrentUser, L"Root");
        }
        if (store_ == nullptr) error_ = crypt32().loaded() ? GetLastError() : ERROR_PROC_NOT_FOUND;
    }
    ~Store() {
        if (store_ != nullptr) crypt32().close(store_, 0);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    CertStore get() const { return store_; }
    DWORD error() const { return error_; }

private:
    CertStore store_ = nullptr;
    DWORD error_ = 0;
};

// A certificate context: the certificate alone (made from its bytes) or one found in a store.
class Context {
public:
    explicit Context(CertContext context = nullptr) : context_(context) {}
    ~Context() {
        if (context_ != nullptr) crypt32().free(context_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    CertContext get() const { return context_; }
    CertContext release() { return std::exchange(context_, nullptr); }

private:
    CertContext context_;
};

Context contextOf(std::string_view der) {
    return Context(crypt32().create(kEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
}

void setError(unsigned long* error, DWORD value) {
    if (error != nullptr) *error = value;
}

}  // namespace

RootStoreChange addUserRootCertificate(std::string_view der, unsigned long* error) {
    const Store store;
    if (store.get() == nullptr) {
        setError(error, store.error());
        return RootStoreChange::failed;
    }
    if (crypt32().add(store.get(), kEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                      kAddNew, nullptr)) {
        return RootStoreChange::added;
    }
    const DWORD code = GetLastError();
    if (code == kCryptExists) return RootStoreChange::present;
    setError(error, code);
    return RootStoreChange::failed;
}

RootStoreChange removeUserRootCertificate(std::string_view der, unsigned long* error) {
    const Store store(kSystemRegistryProvider);
    const Context wanted = contextOf(der);
    if (store.get() == nullptr || wanted.get() == nullptr) {
        setError(error, store.get() == nullptr ? store.error() : GetLastError());
        return RootStoreChange::failed;
    }
    Context found(crypt32().find(store.get(), kEncoding, 0, kFindExisting, wanted.get(), nullptr));
    if (found.get() == nullptr) return RootStoreChange::absent;
    // The delete frees the context, whatever its outcome.
    if (!crypt32().remove(found.release())) {
        setError(error, GetLastError());
        return RootStoreChange::failed;
    }
    return RootStoreChange::removed;
}

std::optional<bool> userRootHoldsCertificate(std::string_view der) {
    const Store store;
    const Context wanted = contextOf(der);
    if (store.get() == nullptr || wanted.get() == nullptr) return std::nullopt;
    const Context found(crypt32().find(store.get(), kEncoding, 0, kFindExisting, wanted.get(), nullptr));
    return found.get() != nullptr;
}

std::string rootStoreChangeText(RootStoreChange change) {
    switch (change) {
        case RootStoreChange::added: return "added";
        case RootStoreChange::present: return "already there";
        case RootStoreChange::removed: return "removed";
        case RootStoreChange::absent: return "not there";
        case RootStoreChange::failed: break;
    }
    return "failed";
}

}  // namespace lumivane
