/*
 * Routes a request by its parameters: InitDLL opens a session and takes precedence, otherwise
 * DLLToken selects where the command runs.
 */
#include "web/command_parser.h"

#include "common/text.h"
#include "sessions/answers.h"
#include "sessions/session_manager.h"

namespace lumivane {

std::string ParseCommand(const CommandParams& params, SessionManager& sessions, const SessionOwner& owner) {
    if (params.empty()) return {};
    if (const auto init = params.find("InitDLL"); init != params.end()) return sessions.OpenSession(init->second, owner);
    const auto token = params.find("DLLToken");
    if (token == params.end()) return FormatTextResult(-1, u"CGI內容錯誤");

    ComponentCommand command;
    // Slot 0 holds the token unless ExecMethod replaces it below. Param3 lands in fields[3], and
    // of a repeated name the last to arrive wins.
    command.fields[0] = utf8ToUtf16(token->second);
    for (const auto& [name, value] : params) {
        if (name == "ExecMethod") {
            command.fields[0] = utf8ToUtf16(value);
        } else if (isParamName(name)) {
            command.fields[static_cast<size_t>(name[5] - '0')] = utf8ToUtf16(value);
        }
    }
    return sessions.RunSessionCommand(token->second, command, owner);
}

}  // namespace lumivane
