/*
 * Tests the text blocks that the log gets for a request and for its response. Most tests build one
 * by hand, dump it with a fixed time stamp and look for exact text, so a changed space or word in
 * the format shows up here. Masking rests on two things: marks in the method tables say whose
 * parameters or answers are secret, and a method name that is not known hides its parameters as
 * well. The last tests feed in control characters and long values, which have to come out escaped,
 * cut and within the expected number of lines.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"
#include "shell/module_registry.h"
#include "web/traffic_dump.h"

using namespace lumivane;

namespace {

// Passed as both the begin and the end time, so the first and last line of a block carry the same
// stamp.
const std::string kStamp = "[2024/05/01 09:30:00.123]";

httplib::Request get(std::initializer_list<std::pair<std::string, std::string>> params) {
    httplib::Request req;
    req.method = "GET";
    req.path = "/";
    req.headers.emplace("Host", "localhost:46100");
    // Params is a multimap sorted by name, so the dump lists parameters by name and not in the
    // order given here.
    for (const auto& p : params) req.params.emplace(p);
    return req;
}

}  // namespace

TEST(DumpRequest, RendersTheDocumentedBlock) {
    EXPECT_EQ(DumpRequest(moduleKinds(), get({{"InitDLL", "CAPI"}}), kStamp, kStamp),
              "[2024/05/01 09:30:00.123] https Request begin\n"
              "- Method : GET\n"
              "- Path : /\n"
              "- Headers : \n"
              "-- Host : localhost:46100\n"
              "- Body :\n"
              "-- PARAM InitDLL = CAPI , length = 4 bytes\n"
              "[2024/05/01 09:30:00.123] http Request end\n");
}

TEST(DumpRequest, ValuesAreCutAt1000BytesAndBadCutsAreSkipped) {
    const std::string exact(1000, 'a'), longer(1001, 'b');
    // The 1000th byte starts a three-byte character: the cut falls inside it.
    const std::string split = std::string(999, 'c') + "中" + "d";
    const std::string dump =
        DumpRequest(moduleKinds(), get({{"P1", exact}, {"P2", longer}, {"P3", split}}), kStamp, kStamp);
    EXPECT_NE(dump.find("-- PARAM P1 = " + exact + " , length = 1000 bytes\n"), std::string::npos);
    EXPECT_NE(dump.find("-- PARAM P2 = " + std::string(1000, 'b') + " ... length = 1001 bytes\n"), std::string::npos);
    // The whole value is left out here, and its length too. It has 999 + 3 + 1 = 1,003 bytes, and
    // the first 1,000 would end in one byte of the three.
    EXPECT_NE(dump.find("-- PARAM P3 =  ...跳過中文切割問題\n"), std::string::npos);
}

TEST(DumpRequest, RawBodyAndHeaderBytesAreShownByteWise) {
    httplib::Request req;
    req.method = "POST";
    req.path = "/VESK";
    req.headers.emplace("X-Odd", "\xFF");
    req.body = "InitDLL=CAPI";
    const std::string dump = DumpRequest(moduleKinds(), req, kStamp, kStamp);
    EXPECT_NE(dump.find("- Body : InitDLL=CAPI\n"), std::string::npos);
    EXPECT_EQ(dump.find("-- PARAM"), std::string::npos);
    // Byte 0xFF comes out as EF BF BF, the UTF-8 form of U+FFFF, which is what a signed char of -1
    // gives when widened to 16 bits. A response body with the same byte throws instead.
    EXPECT_NE(dump.find("-- X-Odd : \xEF\xBF\xBF\n"), std::string::npos);
}

TEST(DumpRequest, SecretsNeverReachTheLog) {
    const auto params = get({{"DLLToken", "5"}, {"ExecMethod", "Login"}, {"Param1", "123456"}});
    const std::string dump = DumpRequest(moduleKinds(), params, kStamp, kStamp);
    EXPECT_EQ(dump.find("123456"), std::string::npos);
    EXPECT_NE(dump.find("-- PARAM Param1 = *** , length = 6 bytes"), std::string::npos);
    EXPECT_NE(dump.find("-- PARAM ExecMethod = Login , length = 5 bytes"), std::string::npos);

    httplib::Request body;
    body.method = "POST";
    body.path = "/VESK";
    body.body = "DLLToken=5&ExecMethod=VerifyServerResponse&Param1=ABCDEF";
    const std::string bodyDump = DumpRequest(moduleKinds(), body, kStamp, kStamp);
    EXPECT_EQ(bodyDump.find("ABCDEF"), std::string::npos);
    // In a raw body the mask is written in place, with the length in brackets, since there is no
    // PARAM line to hold it.
    EXPECT_NE(bodyDump.find("Param1=***(6 bytes)"), std::string::npos);
    // VerrifyPIN with two r is the name in the CARD table, so it is asked for in that spelling.
    EXPECT_TRUE(isSecretMethod(moduleKinds(), "VerrifyPIN"));
    EXPECT_FALSE(isSecretMethod(moduleKinds(), "GetVersion"));
}

TEST(DumpResponse, ShowsHeadersBodyAndLength) {
    httplib::Response res;
    // The status is not part of the block: 204 appears nowhere in the expected text.
    res.status = 204;
    res.set_header("Access-Control-Allow-Origin", "*");
    EXPECT_EQ(DumpResponse(res, kStamp, kStamp),
              "[2024/05/01 09:30:00.123] https Response begin\n"
              "- Headers : \n"
              "-- Access-Control-Allow-Origin : *\n"
              "- Body : \n"
              "- Body length : 0\n"
              "[2024/05/01 09:30:00.123] https Response end\n");
    res.body = "\xFF";
    EXPECT_THROW(DumpResponse(res, kStamp, kStamp), BadConversion);
    res.body = std::string(1001, 'z');
    EXPECT_NE(DumpResponse(res, kStamp, kStamp).find(std::string(1000, 'z') + " ... length = 1001 bytes\n- Body length : 1001"),
              std::string::npos);
}

#include <set>
#include <tuple>

#include "common/text.h"
#include "sessions/module_kinds.h"
#include "sessions/session_methods.h"

// Every row that carries a PIN, a password, a server response or a secret answer, and no other.
TEST(SecretMarks, AreOnExactlyTheRowsThatCarrySecrets) {
    constexpr Secret P = Secret::params;
    constexpr Secret A = Secret::answer;
    constexpr Secret PA = Secret::paramsAndAnswer;
    using Mark = std::tuple<std::string, std::string, Secret>;  // table, method, mark
    // The table name is part of the key because some methods, SymDecrypt for one, occur in both
    // CAPI and PKCS11 and are marked in each. A newly marked method needs its line here as well.
    const std::set<Mark> expected = {
        {"session", "VerifyServerResponse", P}, {"session", "CheckAuthenResponse", P},
        {"CAPI", "CAPI_ExportPKCS12", P},       {"CAPI", "CAPI_PFXSign", P},
        {"CAPI", "ChangePfxPasswd", P},         {"CAPI", "ChangePfxPasswdEx", P},
        {"CAPI", "CheckPfxFile", P},            {"CAPI", "ExportMobileFromIE", PA},
        {"CAPI", "ExportMobileFromPfx", PA},    {"CAPI", "ExportPfxFromIE", P},
        {"CAPI", "ImportPfxToIE", P},           {"CAPI", "PresetPasswdLengthRange", P},
        {"CAPI", "QueryPfxInfo", P},            {"CAPI", "SelectSigner", P},
        {"CAPI", "SelectSignerEx", P},          {"CAPI", "SelectSignerEx2", P},
        {"CAPI", "SelectSignerExOrder", P},     {"CAPI", "SelectSignerTSE", P},
        {"CAPI", "CertDecryptPkcs7", A},        {"CAPI", "SymEncrypt", P},
        {"CAPI", "SymDecrypt", PA},             {"PKCS11", "SymEncrypt", P},
        {"PKCS11", "SymDecrypt", PA},           {"PKCS11", "ChangeCardPasswd", P},
        {"PKCS11", "ChangePin", P},             {"PKCS11", "DefaultPinCheck", P},
        {"PKCS11", "Login", P},                 {"PKCS11", "LoginUI", P},
        {"PKCS11", "GetSymDecryptedData", A},   {"CARD", "ChangeANPin", P},
        {"CARD", "ResetANPIN", P},              {"CARD", "ResetPIN", P},
        {"CARD", "Unlock00C3", P},              {"CARD", "Unlock00CA", P},
        {"CARD", "UnlockANPin", P},             {"CARD", "UnlockKey", P},
        {"CARD", "VerifyANPin", P},             {"CARD", "VerifyPin", P},
        {"CARD", "VerrifyPIN", P},              {"ATM", "ResetANPIN", P},
        {"ATM", "UnlockANPin", P},              {"ATM", "VerifyANPin", P},
        {"ATM", "VerifyPin", P},
    };
    std::set<Mark> marked;
    const auto collect = [&](std::string_view table, const auto& rows) {
        for (const auto& row : rows) {
            // Names in the tables are UTF-16 and are converted for the comparison. Rows without a
            // mark are passed over, so a mark too many or too few changes the set.
            if (row.secret != Secret::none) marked.emplace(table, utf16ToUtf8(row.name), row.secret);
        }
    };
    collect("session", serverAuthMethods());
    collect("session", commonMethods());
    for (const ModuleKind& kind : moduleKinds()) collect(kind.name, kind.methods());
    EXPECT_EQ(marked, expected);

    // The dump asks by name, across every table.
    EXPECT_EQ(methodSecret(moduleKinds(), "SymDecrypt"), PA);
    EXPECT_EQ(methodSecret(moduleKinds(), "VerifyPin"), P);
    EXPECT_EQ(methodSecret(moduleKinds(), "GetSymDecryptedData"), A);
    // Lookup is case-sensitive, and a name that is not valid UTF-8, like the single byte 0xFF
    // below, is simply unmarked instead of throwing.
    EXPECT_EQ(methodSecret(moduleKinds(), "verifypin"), Secret::none);
    EXPECT_EQ(methodSecret(moduleKinds(), "\xff"), Secret::none);
    // A name no table has is not known.
    EXPECT_FALSE(isKnownMethod(moduleKinds(), nullptr, "Login2"));
    EXPECT_FALSE(isKnownMethod(moduleKinds(), nullptr, "login"));
}

TEST(DumpMasking, HidesSecretsAndNamesTheSessionDoesNotKnow) {
    // Takes the place of the session's lookup: one name is unknown, so the other verdicts come
    // from the marks in the tables alone.
    const auto knows = [](std::string_view m) { return m != "unknownName"; };
    const struct {
        httplib::Params params;
        bool params_hidden;
        bool answer_hidden;
    } cases[] = {
        {{{"DLLToken", "5"}, {"ExecMethod", "GetVersion"}}, false, false},
        {{{"DLLToken", "5"}, {"ExecMethod", "Login"}}, true, false},
        {{{"DLLToken", "5"}, {"ExecMethod", "GetSymDecryptedData"}}, false, true},
        {{{"DLLToken", "5"}, {"ExecMethod", "SymDecrypt"}}, true, true},
        {{{"DLLToken", "5"}, {"ExecMethod", "unknownName"}}, true, false},
        // The last ExecMethod counts, as for the command.
        {{{"DLLToken", "5"}, {"ExecMethod", "GetVersion"}, {"ExecMethod", "Login"}}, true, false},
        // Without ExecMethod the token's text is the method name.
        {{{"DLLToken", "unknownName"}, {"Param1", "x"}}, true, false},
        {{{"InitDLL", "TPM"}}, false, false},
    };
    for (const auto& c : cases) {
        const DumpMasking masking = dumpMasking(moduleKinds(), c.params, knows);
        // The last entry by name labels a failure: it is the ExecMethod value in the cases that
        // have one, and x or TPM in the others.
        EXPECT_EQ(masking.params, c.params_hidden) << c.params.rbegin()->second;
        EXPECT_EQ(masking.answer, c.answer_hidden) << c.params.rbegin()->second;
    }
}

TEST(DumpResponse, AHiddenAnswerShowsOnlyItsLength) {
    httplib::Response res;
    res.set_content("||0||decrypted plaintext||", "text/plain; charset=utf-8");
    const std::string dump = DumpResponse(res, true, kStamp, kStamp);
    EXPECT_EQ(dump.find("plaintext"), std::string::npos);
    // The 5 characters of ||0||, 19 of text and 2 of the closing || make the 26 bytes.
    EXPECT_NE(dump.find("- Body : *** , length = 26 bytes\n- Body length : 26\n"), std::string::npos) << dump;
    EXPECT_NE(DumpResponse(res, false, kStamp, kStamp).find("- Body : ||0||decrypted plaintext||\n"), std::string::npos);
}

TEST(DumpRequest, AMistypedMethodHidesItsParams) {
    // "login" is no method of any kind: its PIN is hidden like Login's.
    const std::string dump =
        DumpRequest(moduleKinds(), get({{"DLLToken", "5"}, {"ExecMethod", "login"}, {"Param1", "123456"}}), kStamp,
                    kStamp);
    EXPECT_EQ(dump.find("123456"), std::string::npos);
    EXPECT_NE(dump.find("-- PARAM Param1 = *** , length = 6 bytes"), std::string::npos);
}

namespace {

size_t lineEnds(const std::string& block) { return static_cast<size_t>(std::count(block.begin(), block.end(), '\n')); }

bool hasRawControl(const std::string& block) {
    return std::any_of(block.begin(), block.end(), [](char c) {
        // Without the cast a byte such as 0xE4 would be -28 where char is signed, and pass for a
        // control character. Newlines are let through as the block's own line ends; lineEnds
        // counts those.
        const auto b = static_cast<uint8_t>(c);
        return (b < 0x20 && b != '\n') || b == 0x7F;
    });
}

}  // namespace

TEST(DumpRequest, OutsideBytesAreEscapedAndTheBlockKeepsItsLines) {
    using namespace std::string_literals;
    // The s suffix keeps the text from \0 onwards, where a plain C string would end.
    const std::string forged = "a\r\n[2026/01/01 00:00:00.000] DEBUG - x\x1b[31m\0\t\x7f"s;
    const std::string escaped = "a\\x0D\\x0A[2026/01/01 00:00:00.000] DEBUG - x\\x1B[31m\\x00\\x09\\x7F";
    std::string flood;
    // Each round adds 41 bytes, 41,000 in all, against the 1,000 that a dump shows.
    for (int i = 0; i < 1000; ++i) flood += "\n[2026/01/01 00:00:00.000] DEBUG - forged";

    httplib::Request req = get({{"DLLToken", "5"}, {"ExecMethod", "GetVersion"}, {"Param1", forged}, {"Param2", flood},
                                {"Name\n" + forged, "v"}});
    req.method = "GET\x1b";
    // The path holds a real newline and then the four typed characters \x41. The backslash itself
    // is escaped to \x5C, so typed text cannot pass for an escape that the dump wrote.
    req.path = "/VESK\n\\x41";
    req.headers.emplace("Origin", forged);
    const std::string dump = DumpRequest(moduleKinds(), req, kStamp, kStamp);
    // begin, method, path, headers title, 2 headers, body title, 5 parameters, end.
    EXPECT_EQ(lineEnds(dump), 13u) << dump;
    // This goes with the line count above: the count finds a raw newline, this check the other
    // control characters.
    EXPECT_FALSE(hasRawControl(dump));
    EXPECT_NE(dump.find("- Method : GET\\x1B\n- Path : /VESK\\x0A\\x5Cx41\n"), std::string::npos);
    EXPECT_NE(dump.find("-- Origin : " + escaped + "\n"), std::string::npos);
    EXPECT_NE(dump.find("-- PARAM Param1 = " + escaped + " , length"), std::string::npos);
    EXPECT_NE(dump.find("-- PARAM Name\\x0A" + escaped + " = v , length = 1 bytes\n"), std::string::npos);
    // The flood is cut after its first 1,000 bytes, counted before escaping.
    std::string shown;
    // The first 1,000 bytes hold 25 newlines, at 0, 41 and so on up to 984. Each grows from 1
    // character to 4, so shown ends up with 1,075.
    for (size_t i = 0; i < 1000; ++i) shown += flood[i] == '\n' ? "\\x0A" : std::string(1, flood[i]);
    EXPECT_NE(dump.find("-- PARAM Param2 = " + shown + " ... length = " + std::to_string(flood.size()) + " bytes\n"),
              std::string::npos);

    // A method name that no table knows hides the parameters, and is itself shown escaped.
    const std::string unknown = DumpRequest(moduleKinds(), get({{"ExecMethod", forged}, {"Param1", forged}}), kStamp, kStamp);
    EXPECT_EQ(lineEnds(unknown), 9u) << unknown;
    EXPECT_NE(unknown.find("-- PARAM ExecMethod = " + escaped + " , length = " + std::to_string(forged.size()) + " bytes\n"),
              std::string::npos);
    EXPECT_NE(unknown.find("-- PARAM Param1 = *** , length"), std::string::npos);

    // A raw body, shown whole or masked, is one line too.
    httplib::Request body;
    body.method = "POST";
    body.path = "/VESK";
    body.body = "DLLToken=5&ExecMethod=GetVersion&Param1=" + forged + flood;
    const std::string bodyDump = DumpRequest(moduleKinds(), body, kStamp, kStamp);
    // Six lines, as the request has no headers: begin, method, path, headers title, body, end.
    EXPECT_EQ(lineEnds(bodyDump), 6u) << bodyDump;
    EXPECT_FALSE(hasRawControl(bodyDump));
    EXPECT_NE(bodyDump.find("- Body : DLLToken=5&ExecMethod=GetVersion&Param1=" + escaped), std::string::npos);
    // The unknown name holds no & or =, so the pairs still split at the right places: the name is
    // shown escaped and 1234 is masked.
    body.body = "DLLToken=5&ExecMethod=" + forged + "&Param1=1234";
    const std::string masked = DumpRequest(moduleKinds(), body, kStamp, kStamp);
    EXPECT_EQ(lineEnds(masked), 6u) << masked;
    EXPECT_NE(masked.find("ExecMethod=" + escaped + "&Param1=***(4 bytes)\n"), std::string::npos);
}

TEST(DumpResponse, AnswersAndHeadersAreEscaped) {
    using namespace std::string_literals;
    httplib::Response res;
    res.headers.emplace("Access-Control-Allow-Origin", "http://a\x1b[2J");
    res.body = "||0||line 1\r\nline 2\0||"s;
    const std::string dump = DumpResponse(res, kStamp, kStamp);
    // The body length counts bytes before escaping: 5 + 6 + 2 + 6 + 1 + 2 = 22, with \r\n as 2 and
    // \0 as 1.
    EXPECT_EQ(dump,
              "[2024/05/01 09:30:00.123] https Response begin\n"
              "- Headers : \n"
              "-- Access-Control-Allow-Origin : http://a\\x1B[2J\n"
              "- Body : ||0||line 1\\x0D\\x0Aline 2\\x00||\n"
              "- Body length : 22\n"
              "[2024/05/01 09:30:00.123] https Response end\n");
    res.body = std::string(2000, '\n');
    const std::string cut = DumpResponse(res, kStamp, kStamp);
    // Begin, headers title, one header, body, body length and end: none of the 2,000 newlines adds
    // a line.
    EXPECT_EQ(lineEnds(cut), 6u);
    EXPECT_NE(cut.find(" ... length = 2000 bytes\n- Body length : 2000\n"), std::string::npos);
}
