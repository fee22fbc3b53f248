// Text blocks that show every request that reaches a handler and every answer it gives.
// Parameter values of methods that carry PINs, passwords or server responses, and of methods that
// their session does not know, are shown as "***" with their length only; so are the answers of
// methods that return secrets (the rows marked secret in the method tables).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "sessions/module_kinds.h"

namespace lumivane {

// The command's parameters: those the server read from the query or a form body, or else the
// body read as a query string, kept in `bodyParams`.
const httplib::Params& commandParams(const httplib::Request& request, httplib::Params& bodyParams);

// `params` are the request's commandParams; the form without them reads them itself. A method is
// masked as any of `kinds` knows it.
std::string DumpRequest(ModuleKinds kinds, const httplib::Request& request, const httplib::Params& params,
                        std::string_view beginStamp, std::string_view endStamp);
std::string DumpRequest(ModuleKinds kinds, const httplib::Request& request, std::string_view beginStamp,
                        std::string_view endStamp);
// `hideParams`: the Param1..Param9 values are shown as "***" and their length.
std::string DumpRequest(const httplib::Request& request, const httplib::Params& params, bool hideParams,
                        std::string_view beginStamp, std::string_view endStamp);
std::string DumpResponse(const httplib::Response& response, std::string_view beginStamp, std::string_view endStamp);
// `hideBody`: the body is shown as "***" and its length.
std::string DumpResponse(const httplib::Response& response, bool hideBody, std::string_view beginStamp,
                         std::string_view endStamp);

// Whether the parameters of this ExecMethod, in any of `kinds`, are secrets that no log may show.
bool isSecretMethod(ModuleKinds kinds, std::string_view method);

// The method name of the command in `params`: the last ExecMethod, else the DLLToken's text (as
// the command protocol takes it); nullopt when there is neither.
std::optional<std::string> commandMethod(const httplib::Params& params);

struct DumpMasking {
    bool params = false;
    bool answer = false;
};

// What the dumps of this command hide: its parameters when its method carries secrets in any of
// `kinds` or is a
// name that `knownMethod` (the session's kind) does not know, its answer when the method returns
// secrets. Nothing for a request without a method.
DumpMasking dumpMasking(ModuleKinds kinds, const httplib::Params& params,
                        const std::function<bool(std::string_view)>& knownMethod);


}  // namespace lumivane
