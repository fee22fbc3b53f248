/*
 * Tests the handlers for commands and preflights, the parser behind commands and the answer
 * format. A fixture holds the sessions and a captured log for one test and passes requests
 * straight to the handlers, with no server between. Tests that need a session open one with
 * InitDLL, cut the token out of the answer and send it back as DLLToken; the later ones vary the
 * Origin to see which session and which log lines a caller gets. The last test covers the header
 * added to error answers.
 */
#include <gtest/gtest.h>

#include "common/text.h"
#include "support/commands.h"
#include "support/core_fixture.h"
#include "web/command_parser.h"
#include "web/handlers.h"
#include "web/traffic_dump.h"

using namespace lumivane;

namespace {

class Handlers : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so sessions last from one command() to the
    // next within a test but not beyond it.
    test::CoreFixture core;

    httplib::Response command(httplib::Request req) {
        httplib::Response res;
        HandleCommand(req, res, core.sessions, core.log);
        return res;
    }
    httplib::Response preflight(httplib::Request req) {
        httplib::Response res;
        HandlePreflight(req, res, moduleKinds(), core.log);
        return res;
    }
};

httplib::Request withOrigin(const char* origin) {
    httplib::Request req;
    req.method = "GET";
    req.path = "/VESK";
    // nullptr stands for a request without an Origin header, which is not the same as the header
    // value "null".
    if (origin) req.headers.emplace("Origin", origin);
    return req;
}

}  // namespace

TEST_F(Handlers, AllowOriginForCommandsAndPreflights) {
    struct Case {
        const char* origin;
        // Commands answer with the origin cut before its path, so a trailing /app or / is gone.
        const char* command;    // nullptr: no header
        // Preflights return the value uncut if it starts with lower-case http, even httpx, and *
        // in the other cases.
        const char* preflight;
    } cases[] = {
        {"http://localhost:3000/app", "http://localhost:3000", "http://localhost:3000/app"},
        {"https://localhost:8443", "https://localhost:8443", "https://localhost:8443"},
        {"null", "*", "*"},
        {"file:///x", nullptr, "*"},
        {"HTTP://example", nullptr, "*"},
        {nullptr, nullptr, "*"},
        {"httpx", nullptr, "httpx"},       // no "://": no header on commands
        {"http://", "http://", "http://"},  // nothing after "://"
        {"http://a", "http://a", "http://a"},
        {"http://a/", "http://a", "http://a/"},
    };
    for (const auto& c : cases) {
        const auto res = command(withOrigin(c.origin));
        if (c.command) {
            EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), c.command) << c.origin;
        } else {
            // get_header_value gives an empty string for a missing header too, so absence is asked
            // for with has_header.
            EXPECT_FALSE(res.has_header("Access-Control-Allow-Origin")) << c.origin;
        }
        EXPECT_EQ(preflight(withOrigin(c.origin)).get_header_value("Access-Control-Allow-Origin"), c.preflight);
    }
}

TEST_F(Handlers, EmptyCommandIsAnEmptyPlainTextAnswer) {
    const auto res = command(withOrigin(nullptr));
    EXPECT_EQ(res.status, -1);  // left to the library, which sends 200
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Handlers, CommandComesFromParamsOrElseFromAQueryStringBody) {
    httplib::Request req = withOrigin(nullptr);
    req.method = "POST";
    req.body = "InitDLL=xyz";
    EXPECT_EQ(command(req).body, "||-1||無效的 DLL 檔名||");
    // With parameters in the query, the body is not read.
    req.params.emplace("DLLToken", "0");
    // The body still says InitDLL=xyz, so the changed answer shows that it was put aside. A token
    // of 0 is answered like a missing one.
    EXPECT_EQ(command(req).body, "||-1||沒有指定 DllToken, 無法執行||");
}

TEST_F(Handlers, PreflightAnswers204WithItsThreeHeadersOnly) {
    httplib::Request req = withOrigin("http://page");
    req.method = "OPTIONS";
    req.headers.emplace("Access-Control-Request-Method", "POST");
    req.headers.emplace("Access-Control-Request-Private-Network", "true");
    auto res = preflight(req);
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Method"), "POST");
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Private-Network"), "true");
    // The count covers what the checks by name leave out: the Allow-Origin header is the third,
    // and a fourth would fail here.
    EXPECT_EQ(res.headers.size(), 3u);

    // The match on true is case-sensitive, and an empty requested method yields no header rather
    // than an empty one.
    httplib::Request capital = withOrigin(nullptr);
    capital.headers.emplace("Access-Control-Request-Private-Network", "True");
    capital.headers.emplace("Access-Control-Request-Method", "");
    res = preflight(capital);
    EXPECT_FALSE(res.has_header("Access-Control-Allow-Private-Network"));
    EXPECT_FALSE(res.has_header("Access-Control-Allow-Method"));
}

TEST_F(Handlers, InvalidUtf8EndsTheRequestWithBadConversionAfterTheRequestDump) {
    httplib::Request req = withOrigin("http://page");
    req.params.emplace("DLLToken", "1");
    // 0xC3 opens a two-byte UTF-8 sequence, and ( cannot continue it.
    req.params.emplace("Param1", "\xC3(");
    httplib::Response res;
    // The handler is called directly because command() would lose the response when it throws. The
    // checks below fix the order: the request dump comes before the conversion, the Allow-Origin
    // header and the response dump after it.
    EXPECT_THROW(HandleCommand(req, res, core.sessions, core.log), BadConversion);
    EXPECT_TRUE(core.sink.contains(" https Request begin"));
    EXPECT_FALSE(core.sink.contains(" https Response begin"));
    EXPECT_FALSE(res.has_header("Access-Control-Allow-Origin"));
}

TEST(ParseCommand, PicksParametersByTheProtocolRules) {
    test::CoreFixture core;
    const auto parse = [&](CommandParams p) { return ParseCommand(p, core.sessions); };
    EXPECT_EQ(parse({}), "");
    EXPECT_EQ(parse({{"ExecMethod", "GetVersion"}, {"Param1", "x"}}), "||-1||CGI內容錯誤||");
    EXPECT_EQ(parse({{"InitDLL", "nothing"}, {"InitDLL", "TPM"}}), "||-1||無效的 DLL 檔名||");  // first counts
    // InitDLL goes before DLLToken: the session opens although the token is no number.
    const std::string opened = parse({{"InitDLL", "TPM"}, {"DLLToken", "garbage"}});
    ASSERT_TRUE(opened.starts_with("||0||")) << opened;
    // An answer such as ||0||4660|| has 11 characters, 5 before the token and 2 after it, so the
    // token's length is 11 - 7 = 4.
    const std::string token = opened.substr(5, opened.size() - 7);

    CommandParams twoMethods{{"DLLToken", token}};
    // Both entries are kept under the one name in the order they went in, so the parser can take
    // the last.
    twoMethods.emplace("ExecMethod", "nothing");
    twoMethods.emplace("ExecMethod", "GetVersion");  // the last counts
    EXPECT_EQ(parse(twoMethods), "||0||1.0.0.1||");
    // Without ExecMethod the method is the token's own text, which no table knows.
    EXPECT_EQ(parse({{"DLLToken", token}}), "||-1||無效的 Function 名稱||");
    EXPECT_EQ(parse({{"dlltoken", token}, {"ExecMethod", "GetVersion"}}), "||-1||CGI內容錯誤||");
}

TEST(AnswerForms, FrameCodesNumbersAndTextUnescaped) {
    EXPECT_EQ(FormatNumberResult(-1, -1), "||-1||-1||");
    EXPECT_EQ(FormatTokenResult(4660), "||0||4660||");
    EXPECT_EQ(FormatTextResult(0, u""), "||0||||");
    // The smallest int is written as a subtraction because 2147483648 does not fit an int before
    // the minus applies. The text's own || stays as it is, so a reader cannot take the next || for
    // the end of the text.
    EXPECT_EQ(FormatTextResult(-2147483647 - 1, u"a||b"), "||-2147483648||a||b||");
    // The surrogate pair D83D DE00 is U+1F600, four bytes in UTF-8. A lone low surrogate, as in
    // the next check, has no UTF-8 form and throws.
    EXPECT_EQ(FormatTextResult(0, std::u16string({0xD83D, 0xDE00})), "||0||\xF0\x9F\x98\x80||");
    EXPECT_THROW(FormatTextResult(0, std::u16string(1, char16_t(0xDC00))), BadConversion);
}

namespace {

httplib::Request commandFrom(const char* origin, httplib::Params params) {
    httplib::Request req = withOrigin(origin);
    req.params = std::move(params);
    return req;
}

}  // namespace

TEST_F(Handlers, TheOriginOwnsTheSessionItOpened) {
    const std::string answer = command(commandFrom("https://bank.example", {{"InitDLL", "TPM"}})).body;
    const std::string token = answer.substr(5, answer.size() - 7);
    const auto version = [&](const char* origin) {
        return command(commandFrom(origin, test::execParams(token, "GetVersion"))).body;
    };
    EXPECT_EQ(version("https://bank.example"), "||0||1.0.0.1||");
    // The cast gives the list one element type, which could not be deduced with a bare nullptr in
    // it.
    for (const char* other : {"https://evil.example", "null", static_cast<const char*>(nullptr)}) {
        // Another origin is told that the token was not found, not that it belongs to someone
        // else.
        EXPECT_EQ(version(other), "||-1||沒有找到指定的 DllToken, 無法執行||") << (other ? other : "no Origin");
    }
}

TEST_F(Handlers, TheLogHidesParamsOfMethodsTheSessionDoesNotKnow) {
    const std::string answer = command(commandFrom("https://bank.example", {{"InitDLL", "TPM"}})).body;
    const std::string token = answer.substr(5, answer.size() - 7);
    const struct {
        const char* origin;
        const char* method;
        bool hidden;
    } cases[] = {
        {"https://bank.example", "getDeviceID", false},
        {"https://bank.example", "GetVersion", false},
        {"https://bank.example", "GetServerCode", false},
        {"https://bank.example", "login", true},      // a mistyped Login
        {"https://bank.example", "Login", true},      // a secret method (of another kind)
        {"https://bank.example", "SignPKCS7", true},  // a method of another kind only
        {"https://bank.example", "GetErrorCode", true},  // a common method the TPM table lacks
        // Another origin reaches no session: the names of any kind count as known.
        {"https://evil.example", "SignPKCS7", false},
        {"https://evil.example", "login", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.method);
        const std::string value = std::string("value-of-") + c.method;
        // Lines from opening the session and from earlier cases would otherwise be searched too.
        core.sink.clear();
        command(commandFrom(c.origin, test::execParams(token, c.method, {value})));
        EXPECT_EQ(core.sink.contains(value), !c.hidden);
        // The length is still logged for a hidden value: value-of-login gives 14 bytes.
        EXPECT_EQ(core.sink.contains("-- PARAM Param1 = *** , length = " + std::to_string(value.size()) + " bytes"),
                  c.hidden);
    }
}

TEST(ErrorAnswers, CarryTheAllowOriginOfAnOrdinaryAnswerAndNothingElse) {
    struct Case {
        const char* what;
        int status;
        // An empty list means that not even Host was read, which tells the 414 case from a program
        // that sent no Origin.
        std::vector<std::pair<const char*, const char*>> headers;  // of the request
        const char* allowed;                                         // nullptr: no header
    } cases[] = {
        {"413 from a page", 413, {{"Host", "localhost"}, {"Origin", "http://localhost:3000/app"}}, "http://localhost:3000"},
        {"500 from a sandboxed frame", 500, {{"Host", "localhost"}, {"Origin", "null"}}, "*"},
        {"400 from a file page", 400, {{"Host", "localhost"}, {"Origin", "file:///x"}}, nullptr},
        {"500 from a program without an origin", 500, {{"Host", "localhost"}}, nullptr},
        {"414: the library read no header", 414, {}, "*"},
        {"an ordinary answer is left to its handler", 200, {{"Origin", "http://a"}}, nullptr},
    };
    for (const auto& c : cases) {
        httplib::Request request;
        for (const auto& [name, value] : c.headers) request.headers.emplace(name, value);
        httplib::Response response;
        response.status = c.status;
        // This header stands for whatever the response holds already: the count below is 2 with
        // Allow-Origin added and 1 without.
        response.set_header("EXCEPTION_WHAT", "bad conversion");
        lumivane::allowErrorAnswers(request, response);
        if (c.allowed) {
            EXPECT_EQ(response.get_header_value("Access-Control-Allow-Origin"), c.allowed) << c.what;
        } else {
            EXPECT_FALSE(response.has_header("Access-Control-Allow-Origin")) << c.what;
        }
        EXPECT_EQ(response.status, c.status) << c.what;
        EXPECT_EQ(response.headers.size(), c.allowed ? 2u : 1u) << c.what;
        EXPECT_EQ(response.body, "") << c.what;
    }
    // A header the handler set already stays as it is.
    httplib::Request request;
    request.headers.emplace("Origin", "http://a");
    httplib::Response response;
    response.status = 500;
    response.set_header("Access-Control-Allow-Origin", "http://b");
    lumivane::allowErrorAnswers(request, response);
    EXPECT_EQ(response.get_header_value("Access-Control-Allow-Origin"), "http://b");
    EXPECT_EQ(response.headers.size(), 1u);
}
