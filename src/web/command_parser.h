#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sessions/session_owner.h"

namespace lumivane {

class SessionManager;

// Name to value, URL-decoded, names in ascending byte order, one name's entries in arrival order.
using CommandParams = std::multimap<std::string, std::string>;

// Param1 to Param9: the names whose values reach the method.
inline bool isParamName(std::string_view name) {
    return name.size() == 6 && name.starts_with("Param") && name[5] >= '1' && name[5] <= '9';
}

// Turns the request parameters into InitDLL or a DLLToken command and answers it. Values of
// DLLToken, ExecMethod and Param1..Param9 that are not UTF-8 throw BadConversion.
// `owner` sends the request (see ownerOf).
std::string ParseCommand(const CommandParams& params, SessionManager& sessions, const SessionOwner& owner = {});

}  // namespace lumivane
