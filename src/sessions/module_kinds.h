// A module kind as data: one row per kind with its names, texts and the functions that make, load
// and serve its module. The session layer is generic over the rows it is handed (the composition
// root builds the list).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sealed_copy.h"
#include "sessions/component_command.h"
#include "sessions/component_module.h"
#include "sessions/method_table.h"
#include "sessions/session_owner.h"

namespace lumivane {

class AppLogger;
struct CSettingFile;
struct InstallConfig;

// What module kinds may use of the installation, for the life of the program.
struct ModuleEnvironment {
    const InstallConfig* install = nullptr;
    AppLogger* log = nullptr;
};

// What one method call may use.
struct MethodContext {
    const CSettingFile& settings;
    AppLogger& log;
    const ModuleEnvironment& env;
};

enum class ServerAuthReport { verifyServerResponse, checkAuthenResponse };

// A row lists only what its kind has: the defaults stand for "none".
struct ModuleKind {
    std::string_view name{};  // looked for in the upper-cased InitDLL value
    int32_t moduleId = -1;
    std::u16string_view progId{};
    std::string_view libraryFile{};  // empty for a kind without a component library
    std::string_view createdLog{};
    std::string_view loadFailedLog{};
    std::string_view loadFailedAnswer{};
    std::string_view shutdownLog{};  // logged with the token when the agent ends the session
    std::string_view expiryLog{};    // logged first when the idle-expiry pass visits the session

    // Makes the module of a session that `owner` opens.
    std::unique_ptr<ComponentModule> (*create)(const ModuleEnvironment&, const SessionOwner& owner) = nullptr;
    // Loads the component library from `folder`; 1 when loaded. `checked`, when given, is the copy
    // of the file that the component check vouched for, and is what gets loaded. `error` gets the
    // loader's text. Null: nothing is loaded, the module is ready as made.
    int32_t (*load)(ComponentModule&, const std::string& folder, std::string_view file, const SealedCopyPtr& checked,
                    std::string& error) = nullptr;
    // The kind's own method table, with the common methods whose answer is the kind's own
    // (GetDllVersion, GetErrorCode, ... where the kind has them). Its rows get the module that
    // `create` made.
    std::span<const MethodRow> (*methods)() = nullptr;

    // Hands a server-authentication outcome to the component; null: nothing is reported.
    void (*reportServerAuth)(ComponentModule&, ServerAuthReport, int32_t code) = nullptr;
    // Calls the component's Logout when the agent ends the session; null: no Logout.
    void (*forceLogout)(ComponentModule&) = nullptr;
    // GetServerAuth answers the number 0 and issues no challenge.
    bool serverAuthWithoutChallenge = false;
    // The kind's keys belong to the origin that made them: using them asks nothing beyond the
    // site's approval.
    bool keysBelongToOrigin = false;
    // A session's successful log-in to its token is the user's confirmation of its signatures.
    bool loginConfirmsSignatures = false;
};

// The kinds a session layer serves, in the order in which an InitDLL value is tested.
using ModuleKinds = std::span<const ModuleKind>;

const ModuleKind* findModuleKind(ModuleKinds kinds, std::string_view initDllValue);
const ModuleKind* moduleKindById(ModuleKinds kinds, int32_t moduleId);

// The server-authentication methods, which the session layer answers for every kind.
bool isServerAuthMethod(std::u16string_view name);
// Whether a session of `kind` answers `name` (UTF-8) as a method: its table, a common or a
// server-authentication method. Without a kind: whether any of `kinds` does. A name that is not
// UTF-8 is no method.
bool isKnownMethod(ModuleKinds kinds, const ModuleKind* kind, std::string_view name);
// The secret marks of every row named `name` (UTF-8) in any of `kinds`' tables, the common and
// the server-authentication methods; none for a name that no row has.
Secret methodSecret(ModuleKinds kinds, std::string_view name);

}  // namespace lumivane
