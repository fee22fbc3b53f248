// The CAPI module end to end: a page opens a CAPI session over HTTPS on a staged agent whose
// VESKCapiATL.dll is the fixture library, and every ExecMethod of the CAPI table reaches the
// right export with the right arguments (read back from the fixture's call log) and answers in
// the right form.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "capi_e2e.h"

namespace lumivane {
namespace {

using test::CapiAgent;

// The main agent's scripted component: numbers answer 17, text exports echo their call, except
// HashFile (a hexadecimal hash), GetUrl (a text with "||" in it) and GetPdfFileName (null).
const char* kDocuments = "/srv/文件 docs";

test::FixtureScript mainScript() {
    return {{"LUMIVANE_FIXTURE_RESULT", "17"},
            {"LUMIVANE_FIXTURE_TEXT_HashFile", "0a1B"},
            {"LUMIVANE_FIXTURE_TEXT_GetUrl", "網址||https://a"},
            {"LUMIVANE_FIXTURE_NULL_TEXT", "GetPdfFileName"},
            {"XDG_DOCUMENTS_DIR", kDocuments}};
}

enum class Result { number, text };

struct MethodCase {
    std::string method;
    std::vector<std::string> params;
    Result result;
    std::vector<std::string> calls;  // the fixture's log lines, in order
    std::string answer = {};         // empty: 17 for a number, the last call's echo for a text
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.method; }

std::string expectedAnswer(const MethodCase& c) {
    if (!c.answer.empty()) return c.answer;
    if (c.result == Result::number) return "||0||17||";
    return "||0||" + (c.calls.empty() ? std::string() : c.calls.back()) + "||";
}

std::string caseName(const MethodCase& c, size_t index) {
    std::string name = c.method + "_" + std::to_string(index);
    for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

const std::string tchlog = std::string(kDocuments) + "/TCHLOG";
constexpr Result N = Result::number;
constexpr Result T = Result::text;

// One row per method in the table's order, with extra rows only for the methods' own rules.
const std::vector<MethodCase> kCases = {
    {"GetErrorCode", {}, N, {"GetErrorCode()"}},
    {"getErrorCode", {"ignored"}, N, {"GetErrorCode()"}},
    {"GetErrorMsg", {}, T, {"GetErrorMsg()"}},
    {"getErrorMsg", {}, T, {"GetErrorMsg()"}},
    {"GetCapiErrorCode", {}, N, {"GetCapiErrorCode()"}},
    {"GetCapiErrorMsg", {}, T, {"GetCapiErrorMsg()"}},
    {"GetMacAddress", {"x", "y"}, T, {"GetMacAddress()"}},
    {"GetOSName", {}, T, {"GetOSName()"}},
    {"GetUserHomePath", {}, T, {"GetUserHomePath()"}},
    {"Hash", {"abc", "5"}, T, {"Hash(\"abc\", 5)"}},
    {"HashFile", {"/data/a b.bin", "2"}, T, {"HashFile(\"/data/a b.bin\", 2)"}, "||0||0a1B||"},
    {"SetProviderName", {"Microsoft Enhanced RSA and AES Cryptographic Provider"}, N,
     {"SetProviderName(\"Microsoft Enhanced RSA and AES Cryptographic Provider\")"}},
    {"CreatePKCS10", {"CN=測試,O=||", "2048", "1"}, T, {"CreatePKCS10(\"CN=測試,O=||\", 2048, 1)"}},
    {"CreatePKCS10Pair", {"CN=a", "1024", "0"}, N, {"CreatePKCS10Pair(\"CN=a\", 1024, 0)"}},
    {"CreateEccPKCS10", {"CN=a", "256"}, T, {"CreateEccPKCS10(\"CN=a\", 256)"}},
    {"AcceptPKCS7Ecc", {"MIIC"}, N, {"AcceptPKCS7Ecc(\"MIIC\")"}},
    {"GetCsrForSign", {}, T, {"GetCsrForSign()"}},
    {"GetCsrForEncrypt", {}, T, {"GetCsrForEncrypt()"}},
    {"AcceptPKCS7", {"p1", "p2", "p3", "p4", "256"}, N, {"AcceptPKCS7(\"p4\")"}},
    {"AcceptPKCS7", {"p1", "", "", "p4", "0256"}, N, {"AcceptPKCS7(\"p4\")"}},
    {"AcceptPKCS7", {"p1", "", "", "p4", " 256 and more"}, N, {"AcceptPKCS7(\"p4\")"}},
    {"AcceptPKCS7", {"p1", "", "", "p4", ""}, N, {"AcceptPKCS7(\"p1\")"}},
    {"AcceptPKCS7", {"p1", "", "", "p4", "255"}, N, {"AcceptPKCS7(\"p1\")"}},
    {"AcceptPKCS7", {"p1", "", "", "p4", "2560"}, N, {"AcceptPKCS7(\"p1\")"}},
    {"SetDefaultPfxFileName", {"a.pfx"}, N, {"SetDefaultPfxFileName(\"a.pfx\")"}},
    {"PresetPasswdLengthRange", {"8", "16"}, N, {"PresetPasswdLengthRange(8, 16)"}},
    {"ChangePfxPasswd", {"a.pfx", "old", "new", "new", "1"}, N,
     {"ChangePfxPasswd(\"a.pfx\", \"old\", \"new\", \"new\", 1)"}},
    {"ChangePfxPasswdEx", {"a.pfx", "old", "new", "new", "5", "6"}, N,
     {"ChangePfxPasswdEx(\"a.pfx\", \"old\", \"new\", \"new\", 6)"}},
    {"QueryPfxInfo", {"a.pfx", "pw", "x", "4", "5"}, N, {"QueryPfxInfo(\"a.pfx\", \"pw\", \"x\", 4, 5)"}},
    {"ImportPfxToIE", {"a.pfx", "pw", "x", "4", "-5"}, N, {"ImportPfxToIE(\"a.pfx\", \"pw\", \"x\", 4, -5)"}},
    {"GetImportedPfxFilePath", {}, T, {"GetImportedPfxFilePath()"}},
    {"GetImportedPfxFileName", {}, T, {"GetImportedPfxFileName()"}},
    {"ExportPfxFromIE", {"CN=a", "C:/x/VESKPALULumivane.pfx", "pw", "4", "5"}, N,
     {"ExportPfxFromIE(\"CN=a\", \"" + tchlog + "\", \"pw\", 4, 5)"}},
    {"ExportPfxFromIE", {"CN=a", "C:/x/veskpaluLumivane.pfx", "pw", "4", "5"}, N,
     {"ExportPfxFromIE(\"CN=a\", \"C:/x/veskpaluLumivane.pfx\", \"pw\", 4, 5)"}},
    {"ExportMobileFromPfx", {"a.pfx", "pw", "m", "4", "5"}, T,
     {"ExportMobileFromPfx(\"a.pfx\", \"pw\", \"m\", 4, 5)"}},
    {"ExportMobileFromIE", {"CN=a", "pw", "3", "4"}, T, {"ExportMobileFromIE(\"CN=a\", \"pw\", 3, 4)"}},
    {"GetExportedPfxFilePath", {}, T, {"GetExportedPfxFilePath()"}},
    {"GetExportedPfxFileName", {}, T, {"GetExportedPfxFileName()"}},
    {"SelectSigner", {"CN=abc", "1", "0"}, N, {"SelectSigner(\"CN=abc\", 1, 0)"}},
    {"SelectSignerEx", {"a", "xVESKPALULumivane", "c", "d", "e", "6", "7"}, N,
     {"SelectSignerEx(\"a\", \"" + tchlog + "\", \"c\", \"d\", \"e\", 6, 7)"}},
    {"SelectSignerEx", {"a", "VESKPALULumivan", "c", "d", "e", "6", "7"}, N,
     {"SelectSignerEx(\"a\", \"VESKPALULumivan\", \"c\", \"d\", \"e\", 6, 7)"}},
    {"SelectSignerExOrder", {"3142"}, N, {"SelectSignerExOrder([3])"}},
    {"SelectSignerExOrder", {"0"}, N, {"SelectSignerExOrder([0])"}},
    {"SelectSignerExOrder", {"31a2"}, N, {}, "||0||5005||"},
    {"SelectSignerExOrder", {""}, N, {}, "||0||5005||"},
    {"SelectSignerExOrder", {"１２"}, N, {}, "||0||5005||"},
    {"GetSignerPfxFilePath", {}, T, {"GetSignerPfxFilePath()"}},
    {"GetSignerPfxFileName", {}, T, {"GetSignerPfxFileName()"}},
    {"SignPkcs1", {"data", "1"}, T, {"SignPkcs1(\"data\", 1)"}},
    {"SignPkcs7", {"data", "2"}, T, {"SignPkcs7(\"data\", 2)"}},
    {"SelectSignerEx2", {"a", "b", "c", "4", "e", "6", "7"}, N,
     {"SelectSignerEx2(\"a\", \"b\", \"c\", 4, \"e\", 6, 7)"}},
    {"GetPortEx", {}, N, {"GetPortEx()"}},
    {"SignPkcs1Hashed", {"q83v", "3"}, T, {"SignPkcs1Hashed(\"q83v\", 3)"}},
    {"SignPkcs7Hashed", {"q83v", "4"}, T, {"SignPkcs7Hashed(\"q83v\", 4)"}},
    {"SelectSignerTSE", {"CN=a", "2"}, N, {"SelectSignerTSE(\"CN=a\", 2)"}},
    {"SignPKCS7ByBigFile", {"/data/big.iso", "2", "3"}, T,
     {"HashFile(\"/data/big.iso\", 2)", "SignPkcs7Hashed(\"Chs=\", 3)"}},
    {"GetCertB64", {}, T, {"GetCertB64()"}},
    {"GetCertSubject", {}, T, {"GetCertSubject()"}},
    {"GetCertSubjectCN", {}, T, {"GetCertSubjectCN()"}},
    {"GetCertIssuer", {}, T, {"GetCertIssuer()"}},
    {"GetCertSerial", {}, T, {"GetCertSerial()"}},
    {"GetCertNotBefore", {}, T, {"GetCertNotBefore()"}},
    {"GetCertNotAfter", {}, T, {"GetCertNotAfter()"}},
    {"GetCertFinger", {}, T, {"GetCertFinger()"}},
    {"GetCertKeyUsage", {}, N, {"GetCertKeyUsage()"}},
    {"SymEncrypt", {"plain", "key", "1", "2"}, T, {"SymEncrypt(\"plain\", \"key\", 1, 2)"}},
    {"SymDecrypt", {"cipher", "key", "1", "2"}, T, {"SymDecrypt(\"cipher\", \"key\", 1, 2)"}},
    {"CertEncryptPkcs7", {"data", "MIIC", "3", "4"}, T, {"CertEncryptPkcs7(\"data\", \"MIIC\", 3, 4)"}},
    {"CertDecryptPkcs7", {"MIAG", "1"}, T, {"CertDecryptPkcs7(\"MIAG\", 1)"}},
    {"GetIECertCount", {}, N, {"GetIECertCount()"}},
    {"GetIECertSerial", {"3"}, T, {"GetIECertSerial(3)"}},
    {"GetIECertCommonName", {"12abc"}, T, {"GetIECertCommonName(12)"}},
    {"GetIECertSubject", {"abc"}, T, {"GetIECertSubject(0)"}},
    {"GetIECertIssuer", {"  -7"}, T, {"GetIECertIssuer(-7)"}},
    {"GetIECertNotBefore", {"99999999999"}, T, {"GetIECertNotBefore(2147483647)"}},
    {"GetIECertNotAfter", {"-99999999999"}, T, {"GetIECertNotAfter(-2147483648)"}},
    {"GetIECertFinger", {""}, T, {"GetIECertFinger(0)"}},
    {"DeleteIECert", {"+4"}, N, {"DeleteIECert(4)"}},
    {"SetCommunityType", {"0x10"}, N, {"SetCommunityType(0)"}},
    {"GetUrl", {}, T, {"GetUrl()"}, "||0||網址||https://a||"},
    {"FireFoxCom", {}, N, {"FireFoxCom()"}},
    {"DecryptPdf", {"a.pdf", "1"}, N, {"DecryptPdf(\"a.pdf\", 1)"}},
    {"SavePdf", {}, N, {"SavePdf()"}},
    {"ShowPdf", {}, N, {"ShowPdf()"}},
    {"GetPdfFileName", {}, T, {"GetPdfFileName()"}, "||0||||"},
    {"DeletePdf", {}, N, {"DeletePdf()"}},
    {"XMLCAPI_IFXSign", {"a", "b", "c", "d", "5", "6"}, T, {"XMLCAPI_IFXSign(\"a\", \"b\", \"c\", \"d\", 5, 6)"}},
    {"CAPI_PFXSign", {"a", "b", "c", "4", "5"}, T, {"CAPI_PFXSign(\"a\", \"b\", \"c\", 4, 5)"}},
    {"CAPI_GetRtnCert", {}, T, {"CAPI_GetRtnCert()"}},
    {"CAPI_CertGetSerialNumber", {"MIIC"}, T, {"CAPI_CertGetSerialNumber(\"MIIC\")"}},
    {"CAPI_CertGetSubject", {"MIIC"}, T, {"CAPI_CertGetSubject(\"MIIC\")"}},
    {"CAPI_CertGetIssuer", {"MIIC"}, T, {"CAPI_CertGetIssuer(\"MIIC\")"}},
    {"CAPI_CertGetDigest", {"MIIC"}, T, {"CAPI_CertGetDigest(\"MIIC\")"}},
    {"CAPI_CertGetNotBefore", {"MIIC"}, T, {"CAPI_CertGetNotBefore(\"MIIC\")"}},
    {"CAPI_CertGetNotAfter", {""}, T, {"CAPI_CertGetNotAfter(\"\")"}},
    {"CAPI_SetKeyBits", {"2048"}, N, {"CAPI_SetKeyBits(2048)"}},
    {"CAPI_SetProviderName", {"prov"}, N, {"CAPI_SetProviderName(\"prov\")"}},
    {"CAPI_SetProviderType", {"1"}, N, {"CAPI_SetProviderType(1)"}},
    {"CAPI_SetKeySpec", {"2"}, N, {"CAPI_SetKeySpec(2)"}},
    {"CAPI_SetGenKeyFlags", {"1"}, N, {"CAPI_SetGenKeyFlags(1)"}},
    {"CAPI_SetHashAlgorithm", {"32772"}, N, {"CAPI_SetHashAlgorithm(32772)"}},
    {"CAPI_CreatePKCS10", {"CN=a", "1024", "0"}, T, {"CreatePKCS10(\"CN=a\", 2048, 1)"}},
    {"CAPI_AcceptPKCS7", {"p1", "", "", "p4", "256"}, N, {"AcceptPKCS7(\"p1\")"}},
    {"CAPI_ExportPKCS12", {"a", "2", "3", "d", "e", "f"}, N, {"CAPI_ExportPKCS12(\"a\", 2, 3, \"d\", \"e\", \"f\")"}},
    {"CAPI_Sign", {"data", "pw", "3", "4"}, T, {"CAPI_Sign(\"data\", \"pw\", 3, 4)"}},
    {"CheckPfxFile", {"a.pfx", "pw"}, T, {"CheckPfxFile(\"a.pfx\", \"pw\")"}},
    // Answered by the agent itself: nothing reaches the component.
    {"GetVersion", {}, T, {}, "version"},
    {"GetDllVersion", {}, T, {}, "version"},
    {"GetDLLVersion", {}, T, {}, "version"},
    {"finalizeAgent", {}, N, {}, "||-1||-1||"},
    {"geterrorcode", {}, N, {}, "||-1||無效的 Function 名稱||"},
    {"SetErrorCode", {"5"}, N, {}, "||-1||無效的 Function 名稱||"},
};

class CapiMethodTest : public ::testing::TestWithParam<MethodCase> {
protected:
    static void SetUpTestSuite() { agent = new CapiAgent(mainScript()); }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    static CapiAgent* agent;
};

CapiAgent* CapiMethodTest::agent = nullptr;

TEST_P(CapiMethodTest, ReachesItsExportWithItsArguments) {
    ASSERT_TRUE(agent->ready()) << agent->problem();
    agent->newCalls();
    const MethodCase& c = GetParam();
    std::string expected = expectedAnswer(c);
    if (expected == "version") expected = "||0||" + agent->productVersion() + "||";
    EXPECT_EQ(agent->exec(c.method, c.params), expected);
    EXPECT_EQ(agent->newCalls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Table, CapiMethodTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return caseName(info.param, info.index); });

}  // namespace
}  // namespace lumivane
