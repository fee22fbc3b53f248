// The two request handlers of the agent's routes.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

#include "sessions/module_kinds.h"
#include "sessions/session_owner.h"

namespace lumivane {

class AppLogger;
class SessionManager;

// GET and POST: the command from the query, the form body or a query-string body; the answer
// as text/plain with the cross-origin header for the page's origin.
void HandleCommand(const httplib::Request& request, httplib::Response& response, SessionManager& sessions,
                   AppLogger& log);

// OPTIONS: the browser's cross-origin and private-network preflight. Its dump masks the
// parameters of a method that any of `kinds` knows.
void HandlePreflight(const httplib::Request& request, httplib::Response& response, ModuleKinds kinds, AppLogger& log);

// Who sends the request: its Origin header, or "no origin" without one. Sessions and device keys
// belong to this owner.
SessionOwner ownerOf(const httplib::Request& request);

// Whether a browser sent the request without an Origin header (it sends Sec-Fetch-Site or
// Sec-Fetch-Mode with every request; a local program sends neither): such a command is refused.
bool sentByBrowserWithoutOrigin(const httplib::Request& request);

// The "Access-Control-Allow-Origin" value for a GET or POST from `origin`; empty: no header.
std::string allowedOrigin(std::string_view origin);

// After every answer: the library's own error answers (400, 404, 413, 414, the 500 with
// EXCEPTION_WHAT) get the Access-Control-Allow-Origin of an ordinary answer, so that a page can
// read their status; nothing else of them changes. When the library answered before it read the
// request's headers (a request line over its limit: 414) the origin is unknown, and the answer,
// which holds nothing but its status, allows every page ("*").
void allowErrorAnswers(const httplib::Request& request, httplib::Response& response);

// Registers the six routes, in order, on `server`, and allowErrorAnswers after routing.
void registerRoutes(httplib::Server& server, SessionManager& sessions, AppLogger& log);

}  // namespace lumivane
