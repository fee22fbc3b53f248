#include "web/traffic_dump.h"

#include <algorithm>

#include "common/text.h"
#include "sessions/module_kinds.h"
#include "web/command_parser.h"

namespace lumivane {
namespace {

constexpr size_t kShownBytes = 1000;

// Every byte of the request and the answer is outside text: it is shown escaped (escapedForLog),
// so the block's own line ends are its only ones. The cuts count the value's own bytes.
std::string shownText(std::string_view bytes) { return escapedForLog(byteWiseText(bytes)); }

std::string lengthNote(std::string_view separator, size_t length) {
    return std::string(separator) + "length = " + std::to_string(length) + " bytes";
}

std::string paramLine(const std::string& name, const std::string& value, bool secret) {
    std::string line = "-- PARAM " + shownText(name) + " = ";
    if (secret && isParamName(name)) return line + "***" + lengthNote(" , ", value.size());
    const bool cut = value.size() > kShownBytes;
    const std::string_view shown = std::string_view(value).substr(0, kShownBytes);
    if (!isValidUtf8(shown)) return line + " ...跳過中文切割問題";
    return line + escapedForLog(shown) + lengthNote(cut ? " ... " : " , ", value.size());
}

// A body that carries a secret command is shown as its pairs with the secret values hidden.
std::string maskedBody(const httplib::Params& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += shownText(name) + "=";
        out += isParamName(name) ? "***(" + std::to_string(value.size()) + " bytes)" : shownText(value);
    }
    return out;
}

std::string shownBytes(std::string_view bytes) {
    if (bytes.size() <= kShownBytes) return shownText(bytes);
    return shownText(bytes.substr(0, kShownBytes)) + lengthNote(" ... ", bytes.size());
}

}  // namespace

bool isSecretMethod(ModuleKinds kinds, std::string_view method) { return hidesParams(methodSecret(kinds, method)); }

std::optional<std::string> commandMethod(const httplib::Params& params) {
    // The last ExecMethod counts, as it does for the command; without one, the token's text is
    // the method name.
    if (auto last = params.upper_bound("ExecMethod"); last != params.begin() && (--last)->first == "ExecMethod") {
        return last->second;
    }
    if (const auto token = params.find("DLLToken"); token != params.end()) return token->second;
    return std::nullopt;
}

DumpMasking dumpMasking(ModuleKinds kinds, const httplib::Params& params,
                        const std::function<bool(std::string_view)>& knownMethod) {
    const std::optional<std::string> method = commandMethod(params);
    if (!method) return {};
    const Secret secret = methodSecret(kinds, *method);
    // A name that its session does not know may be a mistyped secret method ("login").
    return {hidesParams(secret) || !knownMethod(*method), hidesAnswer(secret)};
}

namespace {

// A name or value of a form body, URL-decoded ("+" a blank): one without "%" or "+" is taken as
// it is, in one copy.
std::string formValue(std::string_view raw) {
    if (raw.find_first_of("%+") == std::string_view::npos) return std::string(raw);
    return httplib::detail::decode_url(std::string(raw), true);
}

}  // namespace

// A body is read pair by pair, and only the names that a command reads are kept, one entry each
// (InitDLL and DLLToken as first given, ExecMethod and Param1..Param9 as last given): a body of
// many pairs costs no more than the body itself.
const httplib::Params& commandParams(const httplib::Request& request, httplib::Params& bodyParams) {
    if (!request.params.empty()) return request.params;
    const std::string& body = request.body;
    httplib::detail::split(body.data(), body.data() + body.size(), '&', [&bodyParams](const char* begin, const char* end) {
        // A pair as the library's query parser reads it: the name up to the first "=", the value
        // after the last; neither decoded unless its name is kept.
        std::string_view rawName;
        std::string_view rawValue;
        httplib::detail::split(begin, end, '=', [&](const char* from, const char* to) {
            (rawName.empty() ? rawName : rawValue) = std::string_view(from, static_cast<size_t>(to - from));
        });
        if (rawName.empty()) return;
        std::string name = formValue(rawName);
        const bool firstCounts = name == "InitDLL" || name == "DLLToken";
        if (!firstCounts && name != "ExecMethod" && !isParamName(name)) return;
        const auto kept = bodyParams.find(name);
        if (kept == bodyParams.end()) {
            bodyParams.emplace(std::move(name), formValue(rawValue));
        } else if (!firstCounts) {
            kept->second = formValue(rawValue);
        }
    });
    return bodyParams;
}

std::string DumpRequest(ModuleKinds kinds, const httplib::Request& request, std::string_view beginStamp,
                        std::string_view endStamp) {
    httplib::Params bodyParams;
    return DumpRequest(kinds, request, commandParams(request, bodyParams), beginStamp, endStamp);
}

std::string DumpRequest(ModuleKinds kinds, const httplib::Request& request, const httplib::Params& params,
                        std::string_view beginStamp, std::string_view endStamp) {
    const auto anyKindKnows = [kinds](std::string_view method) { return isKnownMethod(kinds, nullptr, method); };
    return DumpRequest(request, params, dumpMasking(kinds, params, anyKindKnows).params, beginStamp, endStamp);
}

std::string DumpRequest(const httplib::Request& request, const httplib::Params& params, bool hideParams,
                        std::string_view beginStamp, std::string_view endStamp) {
    std::string out;
    out.reserve(512 + std::min(request.body.size(), kShownBytes));
    out += beginStamp;
    out += " https Request begin\n- Method : " + shownText(request.method) + "\n- Path : " +
           shownText(request.path) + "\n- Headers : \n";
    for (const auto& [name, value] : request.headers) {
        out += "-- " + shownText(name) + " : " + shownText(value) + "\n";
    }
    if (!request.params.empty()) {
        out += "- Body :\n";
        for (const auto& [name, value] : params) out += paramLine(name, value, hideParams) + "\n";
    } else {
        out += "- Body : ";
        out += hideParams ? maskedBody(params) : shownBytes(request.body);
        out += "\n";
    }
    out += endStamp;
    out += " http Request end\n";
    return out;
}

std::string DumpResponse(const httplib::Response& response, std::string_view beginStamp, std::string_view endStamp) {
    return DumpResponse(response, false, beginStamp, endStamp);
}

std::string DumpResponse(const httplib::Response& response, bool hideBody, std::string_view beginStamp,
                         std::string_view endStamp) {
    std::string out;
    out += beginStamp;
    out += " https Response begin\n- Headers : \n";
    for (const auto& [name, value] : response.headers) {
        out += "-- " + shownText(name) + " : " + shownText(value) + "\n";
    }
    out += "- Body : ";
    if (hideBody) {
        out += "***" + lengthNote(" , ", response.body.size());
    } else if (response.body.size() <= kShownBytes) {
        if (!isValidUtf8(response.body)) throw BadConversion();
        out += escapedForLog(response.body);
    } else {
        out += shownBytes(response.body);
    }
    out += "\n- Body length : " + std::to_string(response.body.size()) + "\n";
    out += endStamp;
    out += " https Response end\n";
    return out;
}

}  // namespace lumivane
