// Text blocks that show every request that reaches a handler and every answer it gives.
// Parameter values of methods that carry PINs, passwords or server responses are shown as
// "***" with their length only.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

namespace lumivane {

// `timeStamp` gives the "[YYYY/MM/DD hh:mm:ss.mmm]" text of the moment of the call.
std::string DumpRequest(const httplib::Request& request, std::string_view beginStamp, std::string_view endStamp);
std::string DumpResponse(const httplib::Response& response, std::string_view beginStamp, std::string_view endStamp);

// Whether the parameters of this ExecMethod are secrets that no log may show.
bool isSecretMethod(std::string_view method);

}  // namespace lumivane
