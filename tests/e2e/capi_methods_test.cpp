// The CAPI module end to end: a page opens a CAPI session over HTTPS on a staged agent whose
// VESKCapiATL.dll is the fixture library, and every ExecMethod of the CAPI table reaches the
// right export with the right arguments (read back from the fixture's call log) and answers in
// the right form.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "capi_e2e.h"
#include "support/method_case.h"

namespace lumivane {
namespace {

using test::CapiAgent;

// The main agent's scripted component: numbers answer 17, text exports echo their call, except
// HashFile (a hexadecimal hash), GetUrl (a text with "||" in it) and GetPdfFileName (null).
// The files that the rows name: the agent hands only regular files to a reading export, and a
// written file or folder only outside its own folders and the home's hidden ones.
const test::TempFolder kFiles;
// Gives the full path of a name under the temporary folder. The constants and the case table below
// call this while they are being initialized, which works because kFiles stands above them and
// objects of one source file are built from top to bottom.
std::string F(const std::string& name) { return kFiles / name; }
// The same path in double quotes, the way a text argument stands in the fixture's log. Rows
// therefore pass F(...) as the parameter and expect qf(...) in the call: HashFile is sent the path
// of "a b.bin" and the log must read HashFile("<folder>/a b.bin", 2).
std::string qf(const std::string& name) { return "\"" + F(name) + "\""; }
// Goes to the agent as XDG_DOCUMENTS_DIR. The name holds both a space and Chinese characters, so
// the rows that expect a path below it also check that such a folder name reaches the component
// unchanged.
const std::string kDocuments = F("文件 docs");

// Creates what the rows refer to on disk. It runs during static initialization, before main, so an
// exception from create_directories would end the program before the first test starts.
bool makeFiles() {
    // Folders come first because opening an ofstream does not create missing parents.
    // create_directories makes the parent of TCHLOG as well, and accepts a folder that is already
    // there.
    for (const char* folder : {"文件 docs/TCHLOG", "veskpaluLumivane"}) std::filesystem::create_directories(F(folder));
    // The new.pfx of the ChangePfxPasswd row is left out on purpose of this list's role: these
    // files exist beforehand, while that path is passed as the new file's name.
    for (const char* file : {"a b.bin", "a.pfx", "big.iso", "a", "b", "a.pdf", "文件 docs/TCHLOG/a"}) {
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before any row can name it.
        std::ofstream(F(file)) << "x";
    }
    // The value carries no information; it exists so that the call can initialize a constant.
    return true;
}
// Initializing this constant is what runs makeFiles, once and ahead of every test. It has to stay
// below kFiles, whose folder must exist by then.
const bool kFilesMade = makeFiles();

// Environment for the shared agent; CapiAgent adds the path of the call log to it. The values are
// tied to expected answers further down, so change both together.
test::FixtureScript mainScript() {
    // 17 is the number that number() expects. The hash 0a1B is the two bytes 0x0A 0x1B, whose
    // Base64 form is "Chs=", and that is what SignPkcs7Hashed must receive in the
    // SignPKCS7ByBigFile row. The "||" inside the GetUrl text comes back unescaped, and the null
    // text of GetPdfFileName becomes an empty field, "||0||||".
    return {{"LUMIVANE_FIXTURE_RESULT", "17"},
            {"LUMIVANE_FIXTURE_TEXT_HashFile", "0a1B"},
            {"LUMIVANE_FIXTURE_TEXT_GetUrl", "網址||https://a"},
            {"LUMIVANE_FIXTURE_NULL_TEXT", "GetPdfFileName"},
            {"XDG_DOCUMENTS_DIR", kDocuments}};
}

using test::MethodCase;

// A number export reached through `calls` (the fixture's log lines, in order): it answers 17.
MethodCase number(std::string method, std::vector<std::string> params, std::vector<std::string> calls) {
    // `params` is what the page sends and `calls` what the component must see, and the two may
    // differ: AcceptPKCS7 with a fifth parameter of "0256" passes on "p4" alone, with "255" it
    // passes on "p1". The leading 0 is the agent's own code, the 17 the export's result.
    return {std::move(method), std::move(params), "||0||17||", std::move(calls)};
}

// A text export reached through `calls`: it answers the echo of the last call.
MethodCase text(std::string method, std::vector<std::string> params, std::vector<std::string> calls) {
    // Built before `calls` is moved from in the next statement. With two calls only the last one
    // is echoed: SignPKCS7ByBigFile logs HashFile and then SignPkcs7Hashed, and answers with the
    // text of the second. An empty list would give "||0||||".
    std::string answer = "||0||" + (calls.empty() ? std::string() : calls.back()) + "||";
    return {std::move(method), std::move(params), std::move(answer), std::move(calls)};
}

// GoogleTest requires parameter names to be unique and made of letters, digits and underscores.
// The row index makes them unique where a method has several rows: the six for AcceptPKCS7 become
// AcceptPKCS7_18 to AcceptPKCS7_23.
std::string caseName(const MethodCase& c, size_t index) {
    std::string name = c.method + "_" + std::to_string(index);
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// The path expected in place of a target that contains "VESKPALULumivane": both
// "C:/x/VESKPALULumivane.pfx" and "xVESKPALULumivane" turn into it. The match is case-sensitive
// and needs the whole word, so the veskpaluLumivane folder and "VESKPALULumivan" pass through
// unchanged. It must be defined above kCases, which copies it into its rows.
const std::string tchlog = std::string(kDocuments) + "/TCHLOG";

// One row per method in the table's order, with extra rows only for the methods' own rules.
const std::vector<MethodCase> kCases = {
    number("GetErrorCode", {}, {"GetErrorCode()"}),
    number("getErrorCode", {"ignored"}, {"GetErrorCode()"}),
    text("GetErrorMsg", {}, {"GetErrorMsg()"}),
    text("getErrorMsg", {}, {"GetErrorMsg()"}),
    number("GetCapiErrorCode", {}, {"GetCapiErrorCode()"}),
    text("GetCapiErrorMsg", {}, {"GetCapiErrorMsg()"}),
    text("GetMacAddress", {"x", "y"}, {"GetMacAddress()"}),
    text("GetOSName", {}, {"GetOSName()"}),
    text("GetUserHomePath", {}, {"GetUserHomePath()"}),
    text("Hash", {"abc", "5"}, {"Hash(\"abc\", 5)"}),
    {"HashFile", {F("a b.bin"), "2"}, "||0||0a1B||", {"HashFile(" + qf("a b.bin") + ", 2)"}},
    number("SetProviderName", {"Microsoft Enhanced RSA and AES Cryptographic Provider"},
     {"SetProviderName(\"Microsoft Enhanced RSA and AES Cryptographic Provider\")"}),
    text("CreatePKCS10", {"CN=測試,O=||", "2048", "1"}, {"CreatePKCS10(\"CN=測試,O=||\", 2048, 1)"}),
    number("CreatePKCS10Pair", {"CN=a", "1024", "0"}, {"CreatePKCS10Pair(\"CN=a\", 1024, 0)"}),
    text("CreateEccPKCS10", {"CN=a", "256"}, {"CreateEccPKCS10(\"CN=a\", 256)"}),
    number("AcceptPKCS7Ecc", {"MIIC"}, {"AcceptPKCS7Ecc(\"MIIC\")"}),
    text("GetCsrForSign", {}, {"GetCsrForSign()"}),
    text("GetCsrForEncrypt", {}, {"GetCsrForEncrypt()"}),
    number("AcceptPKCS7", {"p1", "p2", "p3", "p4", "256"}, {"AcceptPKCS7(\"p4\")"}),
    number("AcceptPKCS7", {"p1", "", "", "p4", "0256"}, {"AcceptPKCS7(\"p4\")"}),
    number("AcceptPKCS7", {"p1", "", "", "p4", " 256 and more"}, {"AcceptPKCS7(\"p4\")"}),
    number("AcceptPKCS7", {"p1", "", "", "p4", ""}, {"AcceptPKCS7(\"p1\")"}),
    number("AcceptPKCS7", {"p1", "", "", "p4", "255"}, {"AcceptPKCS7(\"p1\")"}),
    number("AcceptPKCS7", {"p1", "", "", "p4", "2560"}, {"AcceptPKCS7(\"p1\")"}),
    number("SetDefaultPfxFileName", {"a.pfx"}, {"SetDefaultPfxFileName(\"a.pfx\")"}),
    number("PresetPasswdLengthRange", {"8", "16"}, {"PresetPasswdLengthRange(8, 16)"}),
    number("ChangePfxPasswd", {F("a.pfx"), "old", "new", F("new.pfx"), "1"},
     {"ChangePfxPasswd(" + qf("a.pfx") + ", \"old\", \"new\", " + qf("new.pfx") + ", 1)"}),
    number("ChangePfxPasswdEx", {F("a.pfx"), "old", "new", "new", "5", "6"},
     {"ChangePfxPasswdEx(" + qf("a.pfx") + ", \"old\", \"new\", \"new\", 6)"}),
    number("QueryPfxInfo", {F("a.pfx"), "pw", "x", "4", "5"}, {"QueryPfxInfo(" + qf("a.pfx") + ", \"pw\", \"x\", 4, 5)"}),
    number("ImportPfxToIE", {F("a.pfx"), "pw", "x", "4", "-5"}, {"ImportPfxToIE(" + qf("a.pfx") + ", \"pw\", \"x\", 4, -5)"}),
    text("GetImportedPfxFilePath", {}, {"GetImportedPfxFilePath()"}),
    text("GetImportedPfxFileName", {}, {"GetImportedPfxFileName()"}),
    number("ExportPfxFromIE", {"CN=a", "C:/x/VESKPALULumivane.pfx", "pw", "4", "5"},
     {"ExportPfxFromIE(\"CN=a\", \"" + tchlog + "\", \"pw\", 4, 5)"}),
    number("ExportPfxFromIE", {"CN=a", F("veskpaluLumivane"), "pw", "4", "5"},
     {"ExportPfxFromIE(\"CN=a\", " + qf("veskpaluLumivane") + ", \"pw\", 4, 5)"}),
    text("ExportMobileFromPfx", {F("a.pfx"), "pw", "m", "4", "5"},
     {"ExportMobileFromPfx(" + qf("a.pfx") + ", \"pw\", \"m\", 4, 5)"}),
    text("ExportMobileFromIE", {"CN=a", "pw", "3", "4"}, {"ExportMobileFromIE(\"CN=a\", \"pw\", 3, 4)"}),
    text("GetExportedPfxFilePath", {}, {"GetExportedPfxFilePath()"}),
    text("GetExportedPfxFileName", {}, {"GetExportedPfxFileName()"}),
    number("SelectSigner", {"CN=abc", "1", "0"}, {"SelectSigner(\"CN=abc\", 1, 0)"}),
    number("SelectSignerEx", {"a", "xVESKPALULumivane", "c", "d", "e", "6", "7"},
     {"SelectSignerEx(\"a\", \"" + tchlog + "\", \"c\", \"d\", \"e\", 6, 7)"}),
    number("SelectSignerEx", {F("a"), "VESKPALULumivan", "c", "d", "e", "6", "7"},
     {"SelectSignerEx(" + qf("a") + ", \"VESKPALULumivan\", \"c\", \"d\", \"e\", 6, 7)"}),
    number("SelectSignerExOrder", {"3142"}, {"SelectSignerExOrder([3])"}),
    number("SelectSignerExOrder", {"0"}, {"SelectSignerExOrder([0])"}),
    {"SelectSignerExOrder", {"31a2"}, "||0||5005||", {}},
    {"SelectSignerExOrder", {""}, "||0||5005||", {}},
    {"SelectSignerExOrder", {"１２"}, "||0||5005||", {}},
    text("GetSignerPfxFilePath", {}, {"GetSignerPfxFilePath()"}),
    text("GetSignerPfxFileName", {}, {"GetSignerPfxFileName()"}),
    text("SignPkcs1", {"data", "1"}, {"SignPkcs1(\"data\", 1)"}),
    text("SignPkcs7", {"data", "2"}, {"SignPkcs7(\"data\", 2)"}),
    number("SelectSignerEx2", {F("a"), "b", "c", "4", "e", "6", "7"},
     {"SelectSignerEx2(" + qf("a") + ", \"b\", \"c\", 4, \"e\", 6, 7)"}),
    number("GetPortEx", {}, {"GetPortEx()"}),
    text("SignPkcs1Hashed", {"q83v", "3"}, {"SignPkcs1Hashed(\"q83v\", 3)"}),
    text("SignPkcs7Hashed", {"q83v", "4"}, {"SignPkcs7Hashed(\"q83v\", 4)"}),
    number("SelectSignerTSE", {"CN=a", "2"}, {"SelectSignerTSE(\"CN=a\", 2)"}),
    text("SignPKCS7ByBigFile", {F("big.iso"), "2", "3"},
     {"HashFile(" + qf("big.iso") + ", 2)", "SignPkcs7Hashed(\"Chs=\", 3)"}),
    text("GetCertB64", {}, {"GetCertB64()"}),
    text("GetCertSubject", {}, {"GetCertSubject()"}),
    text("GetCertSubjectCN", {}, {"GetCertSubjectCN()"}),
    text("GetCertIssuer", {}, {"GetCertIssuer()"}),
    text("GetCertSerial", {}, {"GetCertSerial()"}),
    text("GetCertNotBefore", {}, {"GetCertNotBefore()"}),
    text("GetCertNotAfter", {}, {"GetCertNotAfter()"}),
    text("GetCertFinger", {}, {"GetCertFinger()"}),
    number("GetCertKeyUsage", {}, {"GetCertKeyUsage()"}),
    text("SymEncrypt", {"plain", "key", "1", "2"}, {"SymEncrypt(\"plain\", \"key\", 1, 2)"}),
    text("SymDecrypt", {"cipher", "key", "1", "2"}, {"SymDecrypt(\"cipher\", \"key\", 1, 2)"}),
    text("CertEncryptPkcs7", {"data", "MIIC", "3", "4"}, {"CertEncryptPkcs7(\"data\", \"MIIC\", 3, 4)"}),
    text("CertDecryptPkcs7", {"MIAG", "1"}, {"CertDecryptPkcs7(\"MIAG\", 1)"}),
    number("GetIECertCount", {}, {"GetIECertCount()"}),
    text("GetIECertSerial", {"3"}, {"GetIECertSerial(3)"}),
    text("GetIECertCommonName", {"12abc"}, {"GetIECertCommonName(12)"}),
    text("GetIECertSubject", {"abc"}, {"GetIECertSubject(0)"}),
    text("GetIECertIssuer", {"  -7"}, {"GetIECertIssuer(-7)"}),
    text("GetIECertNotBefore", {"99999999999"}, {"GetIECertNotBefore(2147483647)"}),
    text("GetIECertNotAfter", {"-99999999999"}, {"GetIECertNotAfter(-2147483648)"}),
    text("GetIECertFinger", {""}, {"GetIECertFinger(0)"}),
    number("DeleteIECert", {"+4"}, {"DeleteIECert(4)"}),
    number("SetCommunityType", {"0x10"}, {"SetCommunityType(0)"}),
    {"GetUrl", {}, "||0||網址||https://a||", {"GetUrl()"}},
    number("FireFoxCom", {}, {"FireFoxCom()"}),
    number("DecryptPdf", {F("a.pdf"), "1"}, {"DecryptPdf(" + qf("a.pdf") + ", 1)"}),
    number("SavePdf", {}, {"SavePdf()"}),
    number("ShowPdf", {}, {"ShowPdf()"}),
    {"GetPdfFileName", {}, "||0||||", {"GetPdfFileName()"}},
    number("DeletePdf", {}, {"DeletePdf()"}),
    text("XMLCAPI_IFXSign", {"a", "b", "c", "d", "5", "6"}, {"XMLCAPI_IFXSign(\"a\", \"b\", \"c\", \"d\", 5, 6)"}),
    text("CAPI_PFXSign", {"a", F("b"), "c", "4", "5"}, {"CAPI_PFXSign(\"a\", " + qf("b") + ", \"c\", 4, 5)"}),
    text("CAPI_GetRtnCert", {}, {"CAPI_GetRtnCert()"}),
    text("CAPI_CertGetSerialNumber", {"MIIC"}, {"CAPI_CertGetSerialNumber(\"MIIC\")"}),
    text("CAPI_CertGetSubject", {"MIIC"}, {"CAPI_CertGetSubject(\"MIIC\")"}),
    text("CAPI_CertGetIssuer", {"MIIC"}, {"CAPI_CertGetIssuer(\"MIIC\")"}),
    text("CAPI_CertGetDigest", {"MIIC"}, {"CAPI_CertGetDigest(\"MIIC\")"}),
    text("CAPI_CertGetNotBefore", {"MIIC"}, {"CAPI_CertGetNotBefore(\"MIIC\")"}),
    text("CAPI_CertGetNotAfter", {""}, {"CAPI_CertGetNotAfter(\"\")"}),
    number("CAPI_SetKeyBits", {"2048"}, {"CAPI_SetKeyBits(2048)"}),
    number("CAPI_SetProviderName", {"prov"}, {"CAPI_SetProviderName(\"prov\")"}),
    number("CAPI_SetProviderType", {"1"}, {"CAPI_SetProviderType(1)"}),
    number("CAPI_SetKeySpec", {"2"}, {"CAPI_SetKeySpec(2)"}),
    number("CAPI_SetGenKeyFlags", {"1"}, {"CAPI_SetGenKeyFlags(1)"}),
    number("CAPI_SetHashAlgorithm", {"32772"}, {"CAPI_SetHashAlgorithm(32772)"}),
    text("CAPI_CreatePKCS10", {"CN=a", "1024", "0"}, {"CreatePKCS10(\"CN=a\", 2048, 1)"}),
    number("CAPI_AcceptPKCS7", {"p1", "", "", "p4", "256"}, {"AcceptPKCS7(\"p1\")"}),
    number("CAPI_ExportPKCS12", {"a", "2", "3", "d", "e", "f"}, {"CAPI_ExportPKCS12(\"a\", 2, 3, \"d\", \"e\", \"f\")"}),
    text("CAPI_Sign", {"data", "pw", "3", "4"}, {"CAPI_Sign(\"data\", \"pw\", 3, 4)"}),
    text("CheckPfxFile", {F("a.pfx"), "pw"}, {"CheckPfxFile(" + qf("a.pfx") + ", \"pw\")"}),
    // Answered by the agent itself: nothing reaches the component.
    {"GetVersion", {}, "version", {}},
    {"GetDllVersion", {}, "version", {}},
    {"GetDLLVersion", {}, "version", {}},
    {"finalizeAgent", {}, "||-1||-1||", {}},
    {"geterrorcode", {}, "||-1||無效的 Function 名稱||", {}},
    {"SetErrorCode", {"5"}, "||-1||無效的 Function 名稱||", {}},
};

// All rows share one agent and one CAPI session, so the session's state and the call log carry
// over from row to row. A new row must not leave the session unusable for those after it.
class CapiMethodTest : public ::testing::TestWithParam<MethodCase> {
protected:
    // Runs once before the suite's first row. A failed start does not throw here; CapiAgent keeps
    // the reason, and each row reports it.
    static void SetUpTestSuite() { agent = new CapiAgent(mainScript()); }
    // Runs once after the last row. Clearing the pointer leaves nothing dangling if the suite is
    // set up again, as with repeated runs.
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    // Static because GoogleTest builds a new fixture object for each row, while the agent has to
    // outlive them all.
    static CapiAgent* agent;
};

CapiAgent* CapiMethodTest::agent = nullptr;

// One row: empty the log view, send the request, then compare the answer and the calls it caused.
// The order matters, since newCalls returns only what was added since its previous use.
TEST_P(CapiMethodTest, ReachesItsExportWithItsArguments) {
    // ASSERT leaves the test at once, so no request goes out with the token of a session that was
    // never opened.
    ASSERT_TRUE(agent->ready()) << agent->problem();
    // The result is dropped deliberately: this moves the read position to the end of the log, so
    // lines left by opening the session or by an earlier row are not counted against this one.
    agent->newCalls();
    const MethodCase& c = GetParam();
    std::string expected = c.answer;
    // "version" is a marker in the table, not an answer. The real text is asked from the running
    // agent with GetAgentVersion, and productVersion strips the 5 characters of "||0||" and the
    // final 2 of "||", so the frame is put back here.
    if (expected == "version") expected = "||0||" + agent->productVersion() + "||";
    EXPECT_EQ(agent->exec(c.method, c.params), expected);
    // Compares the entire list, so a missing, extra or reordered call fails as well as a wrong
    // argument. For rows with an empty list this is the proof that the component was not reached.
    // It is checked even when the answer above was wrong.
    EXPECT_EQ(agent->newCalls(), c.calls);
}

// The index in each name is the row's position, so inserting a row renames the tests after it,
// which affects filters that spell out full names.
INSTANTIATE_TEST_SUITE_P(Table, CapiMethodTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return caseName(info.param, info.index); });

}  // namespace
}  // namespace lumivane
