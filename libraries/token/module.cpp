// Loading a PKCS#11 module, its initialisation and the slot and token queries.
#include "token/token.h"

#include <map>
#include <mutex>

#include "common/text.h"
#include "platform/library.h"
#include "token/process_state.h"

namespace lumivane::token {

struct Module::State {
    Library library;
    std::string key;       // its name in the process's table, once counted there
};

ProcessState& processState() { return processShared<ProcessState>("lumivane.token.process-state.1"); }

std::string moduleKey(const std::string& path, const CK_FUNCTION_LIST* functions) {
    return path + '\n' + std::to_string(reinterpret_cast<uintptr_t>(functions));
}

namespace {

// One module object per path in this library copy; the process's table (ProcessState) counts
// the objects of all copies. Recursive: a load that fails drops its module object, whose
// destructor takes the lock again.
struct Registry {
    std::recursive_mutex mutex;
    std::map<std::string, std::weak_ptr<Module>> modules;
    // A module held by another static object (a component's state) can outlive the registry
    // when the library is unloaded; its destructor then finalises without the registry.
    static inline bool gone = false;
    ~Registry() { gone = true; }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// CK_C_INITIALIZE_ARGS followed by a null pointer: NSS's softoken reads its parameters from the
// pReserved slot and expects that trailing null.
struct InitializeArgs {
    CK_C_INITIALIZE_ARGS args{};
    void* trailing = nullptr;
};

std::string trimmed(const unsigned char* text, size_t size) {
    using namespace std::string_view_literals;
    return std::string(trimmedEnd(std::string_view(reinterpret_cast<const char*>(text), size), " \0"sv));
}

}  // namespace

std::shared_ptr<Module> Module::load(const std::string& path, Error& error, const ModuleOptions& options) {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    auto& modules = shared.modules;
    if (auto it = modules.find(path); it != modules.end()) {
        if (auto existing = it->second.lock()) return existing;
    }

    std::shared_ptr<Module> module(new Module());
    module->path_ = path;
    module->state_ = std::make_unique<State>();
    std::string loadError;
    module->state_->library = Library::open(path, loadError);
    if (!module->state_->library.loaded()) {
        fail(error, kModuleNotLoaded, "cannot load the PKCS#11 module: " + loadError);
        return nullptr;
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(module->state_->library.symbol("C_GetFunctionList"));
    if (!getFunctionList) {
        fail(error, kModuleNotLoaded, "not a PKCS#11 module (no C_GetFunctionList): " + path);
        return nullptr;
    }
    CK_FUNCTION_LIST* functions = nullptr;
    if (!check(getFunctionList(&functions), "C_GetFunctionList", error)) return nullptr;
    if (!functions || !functions->C_Initialize) {
        fail(error, kModuleNotLoaded, "not a PKCS#11 module (no function list): " + path);
        return nullptr;
    }
    module->functions_ = functions;

    // The first user of the loaded module in the process initialises it; the others wait for
    // that (or for a last user's C_Finalize) to end.
    ProcessState& process = processState();
    const std::string key = moduleKey(path, functions);
    std::unique_lock processLock(process.mutex);
    ModuleUse* use = &process.modules[key];
    process.settled.wait(processLock, [&] {
        use = &process.modules[key];
        return !use->busy;
    });
    if (use->users == 0) {
        use->busy = true;
        processLock.unlock();
        InitializeArgs init;
        init.args.flags = CKF_OS_LOCKING_OK;
        if (!options.libraryParameters.empty())
            init.args.pReserved = const_cast<char*>(options.libraryParameters.c_str());
        const CK_RV rv = functions->C_Initialize(&init.args);
        processLock.lock();
        use = &process.modules[key];
        use->busy = false;
        process.settled.notify_all();
        if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            use->initialised = false;  // someone else in the process owns it
        } else if (!check(rv, "C_Initialize", error)) {
            process.modules.erase(key);
            return nullptr;
        } else {
            use->initialised = true;
        }
    }
    ++use->users;
    module->state_->key = key;
    processLock.unlock();
    modules[path] = module;
    return module;
}

Module::~Module() {
    if (state_ && !state_->key.empty()) {
        // The last user in the process finalises the module it initialised.
        ProcessState& process = processState();
        std::unique_lock processLock(process.mutex);
        ModuleUse& use = process.modules[state_->key];
        if (--use.users <= 0) {
            if (use.initialised && functions_) {
                use.busy = true;
                processLock.unlock();
                functions_->C_Finalize(nullptr);
                processLock.lock();
            }
            process.modules.erase(state_->key);
            process.settled.notify_all();
        }
    }
    if (Registry::gone) return;
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    if (auto it = shared.modules.find(path_); it != shared.modules.end() && it->second.expired()) shared.modules.erase(it);
}

std::vector<SlotInfo> Module::slots(bool withTokenOnly, Error& error) const {
    std::vector<SlotInfo> result;
    CK_ULONG count = 0;
    const CK_BBOOL present = withTokenOnly ? CK_TRUE : CK_FALSE;
    if (!check(functions_->C_GetSlotList(present, nullptr, &count), "C_GetSlotList", error)) return result;
    std::vector<CK_SLOT_ID> ids(count);
    if (count > 0 && !check(functions_->C_GetSlotList(present, ids.data(), &count), "C_GetSlotList", error))
        return result;
    ids.resize(count);
    for (CK_SLOT_ID id : ids) {
        CK_SLOT_INFO info{};
        if (functions_->C_GetSlotInfo(id, &info) != CKR_OK) continue;  // slot vanished meanwhile
        SlotInfo slot;
        slot.id = id;
        slot.description = trimmed(info.slotDescription, sizeof info.slotDescription);
        slot.manufacturer = trimmed(info.manufacturerID, sizeof info.manufacturerID);
        slot.tokenPresent = (info.flags & CKF_TOKEN_PRESENT) != 0;
        slot.removable = (info.flags & CKF_REMOVABLE_DEVICE) != 0;
        result.push_back(std::move(slot));
    }
    return result;
}

std::optional<CK_SLOT_ID> Module::firstSlotWithToken(Error& error) const {
    auto list = slots(true, error);
    if (!error.ok()) return std::nullopt;
    for (const auto& slot : list) {
        if (!slot.tokenPresent) continue;
        // SoftHSM2 and others list an uninitialised token in a spare slot: skip those.
        Error ignored;
        auto info = tokenInfo(slot.id, ignored);
        if (info && (info->flags & CKF_TOKEN_INITIALIZED)) return slot.id;
    }
    fail(error, kNoToken, "no token present");
    return std::nullopt;
}

std::optional<TokenInfo> Module::tokenInfo(CK_SLOT_ID slot, Error& error) const {
    CK_TOKEN_INFO info{};
    if (!check(functions_->C_GetTokenInfo(slot, &info), "C_GetTokenInfo", error)) return std::nullopt;
    TokenInfo token;
    token.label = trimmed(info.label, sizeof info.label);
    token.manufacturer = trimmed(info.manufacturerID, sizeof info.manufacturerID);
    token.model = trimmed(info.model, sizeof info.model);
    token.serial = trimmed(info.serialNumber, sizeof info.serialNumber);
    token.flags = info.flags;
    token.minPin = info.ulMinPinLen;
    token.maxPin = info.ulMaxPinLen;
    return token;
}

}  // namespace lumivane::token
