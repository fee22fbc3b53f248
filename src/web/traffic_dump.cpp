#include "web/traffic_dump.h"

#include <array>
#include <algorithm>

#include "common/text.h"
#include "web/command_parser.h"

namespace lumivane {
namespace {

constexpr size_t kShownBytes = 1000;

constexpr std::array<std::string_view, 36> kSecretMethods = {
    "CAPI_ExportPKCS12", "CAPI_PFXSign",     "ChangeANPin",        "ChangeCardPasswd",  "ChangePfxPasswd",
    "ChangePfxPasswdEx", "ChangePin",        "CheckAuthenResponse", "CheckPfxFile",     "DefaultPinCheck",
    "ExportMobileFromIE", "ExportMobileFromPfx", "ExportPfxFromIE", "ImportPfxToIE",     "Login",
    "Login2",            "LoginUI",          "QueryPfxInfo",       "ResetANPIN",        "ResetPIN",
    "SelectSigner",      "SelectSignerEx",   "SelectSignerEx2",    "SelectSignerExOrder", "SelectSignerTSE",
    "SymDecrypt",        "SymEncrypt",       "Unlock00C3",         "Unlock00CA",        "UnlockANPin",
    "UnlockKey",         "VerifyANPin",      "VerifyPin",          "VerifyServerResponse", "VerrifyPIN",
    "PresetPasswdLengthRange",
};

std::string lengthNote(std::string_view separator, size_t length) {
    return std::string(separator) + "length = " + std::to_string(length) + " bytes";
}

bool secretCommand(const httplib::Params& params) {
    const auto method = params.find("ExecMethod");
    // The last ExecMethod counts, as it does for the command.
    auto last = params.upper_bound("ExecMethod");
    if (method == params.end()) return false;
    --last;
    return isSecretMethod(last->second);
}

std::string paramLine(const std::string& name, const std::string& value, bool secret) {
    std::string line = "-- PARAM " + byteWiseText(name) + " = ";
    if (secret && isParamName(name)) return line + "***" + lengthNote(" , ", value.size());
    const bool cut = value.size() > kShownBytes;
    const std::string_view shown = std::string_view(value).substr(0, kShownBytes);
    if (!isValidUtf8(shown)) return line + " ...跳過中文切割問題";
    return line + std::string(shown) + lengthNote(cut ? " ... " : " , ", value.size());
}

// A body that carries a secret command is shown as its pairs with the secret values hidden.
std::string maskedBody(const httplib::Params& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += byteWiseText(name) + "=";
        out += isParamName(name) ? "***(" + std::to_string(value.size()) + " bytes)" : byteWiseText(value);
    }
    return out;
}

std::string shownBytes(std::string_view bytes) {
    if (bytes.size() <= kShownBytes) return byteWiseText(bytes);
    return byteWiseText(bytes.substr(0, kShownBytes)) + lengthNote(" ... ", bytes.size());
}

}  // namespace

bool isSecretMethod(std::string_view method) {
    return std::find(kSecretMethods.begin(), kSecretMethods.end(), method) != kSecretMethods.end();
}

const httplib::Params& commandParams(const httplib::Request& request, httplib::Params& bodyParams) {
    if (!request.params.empty()) return request.params;
    httplib::detail::parse_query_text(request.body, bodyParams);
    return bodyParams;
}

std::string DumpRequest(const httplib::Request& request, std::string_view beginStamp, std::string_view endStamp) {
    httplib::Params bodyParams;
    return DumpRequest(request, commandParams(request, bodyParams), beginStamp, endStamp);
}

std::string DumpRequest(const httplib::Request& request, const httplib::Params& params, std::string_view beginStamp,
                        std::string_view endStamp) {
    std::string out;
    out.reserve(512 + std::min(request.body.size(), kShownBytes));
    out += beginStamp;
    out += " https Request begin\n- Method : " + byteWiseText(request.method) + "\n- Path : " +
           byteWiseText(request.path) + "\n- Headers : \n";
    for (const auto& [name, value] : request.headers) {
        out += "-- " + byteWiseText(name) + " : " + byteWiseText(value) + "\n";
    }
    if (!request.params.empty()) {
        const bool secret = secretCommand(params);
        out += "- Body :\n";
        for (const auto& [name, value] : params) out += paramLine(name, value, secret) + "\n";
    } else {
        out += "- Body : ";
        out += secretCommand(params) ? maskedBody(params) : shownBytes(request.body);
        out += "\n";
    }
    out += endStamp;
    out += " http Request end\n";
    return out;
}

std::string DumpResponse(const httplib::Response& response, std::string_view beginStamp, std::string_view endStamp) {
    std::string out;
    out += beginStamp;
    out += " https Response begin\n- Headers : \n";
    for (const auto& [name, value] : response.headers) {
        out += "-- " + byteWiseText(name) + " : " + byteWiseText(value) + "\n";
    }
    out += "- Body : ";
    if (response.body.size() <= kShownBytes) {
        if (!isValidUtf8(response.body)) throw BadConversion();
        out += response.body;
    } else {
        out += shownBytes(response.body);
    }
    out += "\n- Body length : " + std::to_string(response.body.size()) + "\n";
    out += endStamp;
    out += " https Response end\n";
    return out;
}

}  // namespace lumivane
