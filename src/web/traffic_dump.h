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

namespace lumivane {

// The command's parameters: those the server read from the query or a form body, or else the
// body read as a query string, kept in `bodyParams`.
const httplib::Params& commandParams(const httplib::Request& request, httplib::Params& bodyParams);

// `params` are the request's commandParams; the three-argument form reads them itself.
std::string DumpRequest(const httplib::Request& request, const httplib::Params& params, std::string_view beginStamp,
                        std::string_view endStamp);
std::string DumpRequest(const httplib::Request& request, std::string_view beginStamp, std::string_view endStamp);
// `hideParams`: the Param1..Param9 values are shown as "***" and their length.
std::string DumpRequest(const httplib::Request& request, const httplib::Params& params, bool hideParams,
                        std::string_view beginStamp, std::string_view endStamp);
std::string DumpResponse(const httplib::Response& response, std::string_view beginStamp, std::string_view endStamp);
// `hideBody`: the body is shown as "***" and its length.
std::string DumpResponse(const httplib::Response& response, bool hideBody, std::string_view beginStamp,
                         std::string_view endStamp);

// Whether the parameters of this ExecMethod are secrets that no log may show.
bool isSecretMethod(std::string_view method);

// The method name of the command in `params`: the last ExecMethod, else the DLLToken's text (as
// the command protocol takes it); nullopt when there is neither.
std::optional<std::string> commandMethod(const httplib::Params& params);

struct DumpMasking {
    bool params = false;
    bool answer = false;
};

// What the dumps of this command hide: its parameters when its method carries secrets or is a
// name that `knownMethod` (the session's kind) does not know, its answer when the method returns
// secrets. Nothing for a request without a method.
DumpMasking dumpMasking(const httplib::Params& params, const std::function<bool(std::string_view)>& knownMethod);


}  // namespace lumivane
