// The methods that the session frame answers for every kind: server authentication, before the
// "執行 Function" log line, and the common methods after it, before the kind's own table.
#pragma once

#include <span>
#include <string_view>

#include "sessions/method_table.h"
#include "sessions/session_table.h"

namespace lumivane {

struct ModuleKind;

// What a server-authentication row works on: the session and its kind.
struct SessionCall {
    ComponentSession& session;
    const ModuleKind* kind = nullptr;
};

using SessionMethodRow = BasicMethodRow<SessionCall>;

// GetServerAuth to GetAuthenState. Their answers are never a use of the module.
std::span<const SessionMethodRow> serverAuthMethods();

// GetAgentVersion, GetVersion and finalizeAgent, which every kind answers alike.
std::span<const MethodRow> commonMethods();

// A row that answers the settings' product version (0, version), which is no use of the module.
MethodRow productVersionRow(std::u16string_view name);

}  // namespace lumivane
