// Text blocks that show every request that reaches a handler and every answer it gives.
// Parameter values of methods that carry PINs, passwords or server responses are shown as
// "***" with their length only.
#pragma once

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
std::string DumpResponse(const httplib::Response& response, std::string_view beginStamp, std::string_view endStamp);

// Whether the parameters of this ExecMethod are secrets that no log may show.
bool isSecretMethod(std::string_view method);

}  // namespace lumivane
