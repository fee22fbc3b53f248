// The commands the tests send: a parsed ComponentCommand for the layers below the HTTPS service,
// and the DLLToken, ExecMethod and Param1.. fields of a request over HTTPS.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "sessions/component_command.h"

namespace lumivane::test {

// `method` with Param1.. in order; the parameters left out are empty.
inline ComponentCommand componentCommand(std::u16string method, std::vector<std::u16string> params = {}) {
    ComponentCommand command;
    command.fields[0] = std::move(method);
    for (size_t i = 0; i < params.size(); ++i) command.fields.at(i + 1) = std::move(params[i]);
    return command;
}

// The same from UTF-8 texts, as a web page's request brings them.
inline ComponentCommand componentCommand(const std::string& method, const std::vector<std::string>& params) {
    std::vector<std::u16string> wide;
    for (const std::string& param : params) wide.push_back(utf8ToUtf16(param));
    return componentCommand(utf8ToUtf16(method), std::move(wide));
}

// The fields of a request (httplib::Params and CommandParams are this map).
using RequestFields = std::multimap<std::string, std::string>;

// DLLToken, ExecMethod and Param1.. of a request, in that order.
inline RequestFields execParams(const std::string& token, const std::string& method,
                                  const std::vector<std::string>& params = {}) {
    RequestFields fields{{"DLLToken", token}, {"ExecMethod", method}};
    for (size_t i = 0; i < params.size(); ++i) fields.emplace("Param" + std::to_string(i + 1), params[i]);
    return fields;
}

inline RequestFields execParams(int token, const std::string& method, const std::vector<std::string>& params = {}) {
    return execParams(std::to_string(token), method, params);
}

}  // namespace lumivane::test
