// A request as a page sends it, through the handlers, the command parser, the session layer
// and every module's method table, with sessions of all five kinds open against the fixture
// component libraries.
//
// Input: small HTTP request texts (also what the seed corpus holds), separated by lines "=====":
//     METHOD TARGET
//     Name: value            (header lines, up to an empty line)
//
//     BODY                   (up to the separator or the end)
// "@0" to "@4" anywhere stand for the tokens of the open CAPI, PKCS11, ATM, CARD and TPM
// sessions, so that commands reach open sessions whatever their random tokens are.
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "app/install_config.h"
#include "app/logger.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "sessions/session_manager.h"
#include "shell/module_registry.h"
#include "web/handlers.h"

namespace {

using namespace lumivane;

constexpr std::string_view kSeparator = "\n=====\n";
constexpr int kMaxRequests = 128;
constexpr std::array<const char*, 5> kKinds = {"CAPI", "PKCS11", "ATM", "CARD", "TPM"};
constexpr std::array<const char*, 4> kLibraries = {"VESKCapiATL.dll", "VESKPkcs11ATL.dll", "VESKATM.dll",
                                                   "VESKCARD.dll"};

// Lines are built in full, as for the log window, and dropped.
struct DiscardingSink : LogSink {
    void appendLine(const std::string& line) override { FUZZ_CHECK(!line.empty()); }
};

// The program folder: the fixture libraries and an install.ini with a key folder of its own.
struct Program {
    fuzz::ScratchFolder folder;
    InstallConfig install;
    AppLogger log;
    DiscardingSink sink;
    std::string keyFolder;
    std::unique_ptr<SessionManager> keeper;

    Program() {
        for (const char* library : kLibraries) {
            const std::string from = std::string(LUMIVANE_FIXTURE_DIR) + "/" + library;
            FUZZ_CHECK(::symlink(from.c_str(), folder.file(library).c_str()) == 0);
        }
        fuzz::writeBytes(folder.file("install.ini"),
                         "[Install]\nsettingKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n"
                         "defaultServerAuthCode=FUZZCODE-0000-1111-2222\nsymCryptText=abcdefgh\nkeyFolder=keys\n");
        install = loadInstallConfig(folder.path());
        keyFolder = install.keyFolder;
        log.setSink(&sink);
        // A session of each library kind for the whole run: the libraries stay loaded, so that the
        // sessions of every input share them. libFuzzer keeps the coverage counters of a library
        // it has seen and would write to them after an unload.
        keeper = std::make_unique<SessionManager>(folder.path(), settings(), ModuleEnvironment{&install, &log},
                                                  moduleKinds());
        for (const char* kind : {"CAPI", "PKCS11", "ATM", "CARD"}) FUZZ_CHECK(keeper->OpenSession(kind).starts_with("||0||"));
    }

    SettingsSource settings() const {
        return {folder.file("setting.ini"), install.settingKey, install.defaultServerAuthCode};
    }
};

Program& program() {
    static Program p;
    return p;
}

struct ParsedInput {
    std::string method, target, body;
    httplib::Headers headers;
};

ParsedInput parse(std::string_view text) {
    ParsedInput in;
    const auto nextLine = [&text]() {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };
    const std::string_view first = nextLine();
    const size_t space = first.find(' ');
    in.method = std::string(first.substr(0, space));
    in.target = space == std::string_view::npos ? "/VESK" : std::string(first.substr(space + 1));
    while (!text.empty()) {
        const std::string_view line = nextLine();
        if (line.empty()) break;
        const size_t colon = line.find(':');
        const std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        in.headers.emplace(std::string(line.substr(0, colon)), std::string(value.substr(value.starts_with(' '))));
    }
    in.body = std::string(text);
    return in;
}

// The request as the server library hands it to a handler.
httplib::Request requestFrom(const ParsedInput& in) {
    httplib::Request request;
    request.method = in.method;
    const size_t query = in.target.find('?');
    request.path = in.target.substr(0, query);
    if (query != std::string::npos) httplib::detail::parse_query_text(in.target.substr(query + 1), request.params);
    request.headers = in.headers;
    request.body = in.body;
    if (request.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
        httplib::detail::parse_query_text(request.body, request.params);
    }
    return request;
}

std::string withTokens(std::string text, const std::array<int32_t, 5>& tokens) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '4') {
            text.replace(at, 2, std::to_string(tokens[static_cast<size_t>(text[at + 1] - '0')]));
        }
    }
    return text;
}

// "||", a decimal code, "||", anything, "||".
bool answerForm(std::string_view answer) {
    if (!answer.starts_with("||") || !answer.ends_with("||")) return false;
    answer.remove_prefix(2);
    if (answer.starts_with('-')) answer.remove_prefix(1);
    const size_t digits = answer.find_first_not_of("0123456789");
    return digits > 0 && digits != std::string_view::npos && answer.substr(digits).starts_with("||") &&
           answer.size() >= digits + 4;
}

void checkCommandAnswer(const httplib::Request& request, const httplib::Response& response) {
    FUZZ_CHECK(response.body.empty() || answerForm(response.body));
    FUZZ_CHECK(isValidUtf8(response.body));
    FUZZ_CHECK(response.get_header_value("Content-Type") == "text/plain; charset=utf-8");
    FUZZ_CHECK(response.status == httplib::Response().status);  // the library's default stands
    // The allowed origin is the page's own origin, cut, or "*" for a null origin; never more.
    if (response.has_header("Access-Control-Allow-Origin")) {
        const std::string allowed = response.get_header_value("Access-Control-Allow-Origin");
        const std::string origin = request.get_header_value("Origin");
        FUZZ_CHECK(allowed == "*" ? origin == "null" : origin.starts_with(allowed) && allowed.starts_with("http"));
    }
}

void serve(const std::string& text, SessionManager& sessions) {
    const httplib::Request request = requestFrom(parse(text));
    httplib::Response response;
    if (request.method == "OPTIONS") {
        HandlePreflight(request, response, moduleKinds(), program().log);
        FUZZ_CHECK(response.status == 204 && response.body.empty());
        return;
    }
    try {
        HandleCommand(request, response, sessions, program().log);
        checkCommandAnswer(request, response);
    } catch (const BadConversion&) {
        // The one exception that may leave a handler: the library answers 500 with its text.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Program& p = program();
    SessionManager sessions(p.folder.path(), p.settings(), ModuleEnvironment{&p.install, &p.log}, moduleKinds());
    // A slowed token lookup (an origin's many misses) costs the fuzzer no wall time.
    sessions.setSleeper([](std::chrono::milliseconds) {});
    std::array<int32_t, 5> tokens{};
    for (size_t i = 0; i < kKinds.size(); ++i) {
        const std::string answer = sessions.OpenSession(kKinds[i]);
        FUZZ_CHECK(answer.starts_with("||0||"));
        tokens[i] = std::stoi(answer.substr(5));
    }

    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (int n = 0; n < kMaxRequests && !text.empty(); ++n) {
        const size_t end = text.find(kSeparator);
        serve(withTokens(std::string(text.substr(0, end)), tokens), sessions);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + kSeparator.size());
    }
    sessions.endAllSessions();
    fuzz::emptyFolder(p.keyFolder);
    return 0;
}
