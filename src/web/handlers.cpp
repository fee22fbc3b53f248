/*
 * Turns an HTTP request into a session command and its text answer, and logs both sides. A command
 * takes its parameters from the request, settles which values the log must hide, logs the request,
 * then runs or refuses the command and logs the answer. The sender's Origin serves twice: as the
 * owner the session lookup and the command work under, and as the source of the cross-origin
 * header. Preflights take a shorter path that runs no command, and a hook after routing adds that
 * header to error answers.
 */
#include "web/handlers.h"

#include "app/logger.h"
#include "sessions/answers.h"
#include "sessions/module_kinds.h"
#include "sessions/session_manager.h"
#include "web/command_parser.h"
#include "web/traffic_dump.h"

namespace lumivane {
namespace {

constexpr const char* kContentType = "text/plain; charset=utf-8";
constexpr std::u16string_view kBrowserWithoutOrigin = u"瀏覽器送出的指令沒有 Origin, 不予執行";

std::string originOf(const httplib::Request& request) {
    return request.has_header("Origin") ? request.get_header_value("Origin") : std::string();
}

void dumpRequest(const httplib::Request& request, const httplib::Params& params, bool hideParams, AppLogger& log) {
    // Both stamps are taken at once: the request is rendered in one go.
    const std::string stamp = log.timeStamp();
    log.writeBlock(DumpRequest(request, params, hideParams, stamp, stamp));
}

void dumpResponse(const httplib::Response& response, bool hideBody, AppLogger& log) {
    const std::string stamp = log.timeStamp();
    log.writeBlock(DumpResponse(response, hideBody, stamp, stamp));
}

}  // namespace

// Unlike originOf, this keeps a missing Origin apart from one that is present but empty: only the
// missing one gives the default SessionOwner.
SessionOwner ownerOf(const httplib::Request& request) {
    return request.has_header("Origin") ? SessionOwner(request.get_header_value("Origin")) : SessionOwner();
}

bool sentByBrowserWithoutOrigin(const httplib::Request& request) {
    return !request.has_header("Origin") &&
           (request.has_header("Sec-Fetch-Site") || request.has_header("Sec-Fetch-Mode"));
}

std::string allowedOrigin(std::string_view origin) {
    if (origin.starts_with("http")) {
        const auto scheme = origin.find("://");
        if (scheme == std::string_view::npos) return {};
        const size_t from = scheme + 4;
        if (from < origin.size()) {
            const auto slash = origin.find('/', from);
            if (slash != std::string_view::npos) origin = origin.substr(0, slash);
        }
        return std::string(origin);
    }
    // Browsers send the literal text "null" for a page with an opaque origin, which no echoed site
    // name could match.
    return origin == "null" ? "*" : "";
}

void HandleCommand(const httplib::Request& request, httplib::Response& response, SessionManager& sessions,
                   AppLogger& log) {
    // Must live as long as params, which refers either to the request's own parameters or to this
    // object.
    httplib::Params bodyParams;
    const httplib::Params& params = commandParams(request, bodyParams);
    const SessionOwner owner = ownerOf(request);
    const auto token = params.find("DLLToken");
    const std::string tokenText = token == params.end() ? std::string() : token->second;
    const DumpMasking masking = dumpMasking(
        sessions.kinds(), params, [&](std::string_view method) { return sessions.knowsMethod(tokenText, owner, method); });
    // Logged before the command runs, so the request is on record even if the command does not
    // return.
    dumpRequest(request, params, masking.params, log);
    std::string answer;
    // A request without parameters is not refused here; it goes on to ParseCommand whatever its
    // headers.
    if (!params.empty() && sentByBrowserWithoutOrigin(request)) {
        // A page's request that carries no Origin (an image, a script, a link): no site can be
        // asked about, and a local program sends neither header.
        log.logError("拒絕執行: 瀏覽器送出的指令沒有 Origin");
        answer = FormatTextResult(-1, kBrowserWithoutOrigin);
    } else {
        answer = ParseCommand(params, sessions, owner);
    }
    if (const std::string allowed = allowedOrigin(originOf(request)); !allowed.empty()) {
        response.set_header("Access-Control-Allow-Origin", allowed);
    }
    response.set_content(answer, kContentType);
    // Comes last so that the dump shows the headers and body set above.
    dumpResponse(response, masking.answer, log);
}

void HandlePreflight(const httplib::Request& request, httplib::Response& response, ModuleKinds kinds, AppLogger& log) {
    httplib::Params bodyParams;
    const httplib::Params& params = commandParams(request, bodyParams);
    // A preflight is tied to no session, so a method counts as known if one of the kinds has it;
    // the parameters of an unknown name are masked.
    const auto anyKindKnows = [kinds](std::string_view m) { return isKnownMethod(kinds, nullptr, m); };
    dumpRequest(request, params, dumpMasking(kinds, params, anyKindKnows).params, log);
    const std::string origin = originOf(request);
    response.set_header("Access-Control-Allow-Origin", origin.starts_with("http") ? origin : "*");
    if (const std::string method = request.get_header_value("Access-Control-Request-Method"); !method.empty()) {
        response.set_header("Access-Control-Allow-Method", method);
    }
    if (request.get_header_value("Access-Control-Request-Private-Network") == "true") {
        response.set_header("Access-Control-Allow-Private-Network", "true");
    }
    response.status = 204;
    dumpResponse(response, false, log);
}

void allowErrorAnswers(const httplib::Request& request, httplib::Response& response) {
    // An answer that already has the header keeps it, since set_header would add a second one
    // beside it.
    if (response.status < 400 || response.has_header("Access-Control-Allow-Origin")) return;
    const std::string allowed = request.headers.empty() ? "*" : allowedOrigin(originOf(request));
    if (!allowed.empty()) response.set_header("Access-Control-Allow-Origin", allowed);
}

// The handlers stored in the server hold references to sessions and log, so both must outlive it.
void registerRoutes(httplib::Server& server, SessionManager& sessions, AppLogger& log) {
    const auto command = [&sessions, &log](const httplib::Request& req, httplib::Response& res) {
        HandleCommand(req, res, sessions, log);
    };
    const auto preflight = [&sessions, &log](const httplib::Request& req, httplib::Response& res) {
        HandlePreflight(req, res, sessions.kinds(), log);
    };
    for (const char* path : {"/VESK", "/"}) {
        server.Post(path, command);
        server.Options(path, preflight);
        server.Get(path, command);
    }
    server.set_post_routing_handler(allowErrorAnswers);
}

}  // namespace lumivane
