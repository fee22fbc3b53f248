// One row per ExecMethod of the PKCS11, ATM and CARD tables, as a web page sees it against the
// fixture libraries, which answer 7 to every number export, echo their own call as the text of
// a text export, and answer GetSN with kScriptedSerial. The same rows drive the in-process
// session tests (which also check the last-use tick) and the end-to-end tests over HTTPS.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "support/method_case.h"

namespace lumivane::test {

// The expected call lines: "{sym}" in a row's calls stands for the installation's SymEncrypt text.
inline std::vector<std::string> expectedCalls(const MethodCase& c, const std::string& symText) {
    std::vector<std::string> calls = c.calls;
    for (std::string& call : calls) {
        if (const auto at = call.find("{sym}"); at != std::string::npos) call.replace(at, 5, symText);
    }
    return calls;
}

inline const std::string kFixtureNumber = "7";
inline const std::string kScriptedSerial = "12-AB cdé";
inline const std::string kUnknownMethod = "||-1||無效的 Function 名稱||";
// A regular file that every system has, for the rows that read the file their Param1 names (the
// agent refuses any other kind of path before the component is called).
inline const std::string kReadableFile = "/etc/passwd";

inline bool readsParam1(const std::string& method) {
    for (const char* name : {"SignPKCS7ByFile", "SignPKCS7ByBigFile", "SignPKCS1ByFile", "HashFile", "DecryptPdf"}) {
        if (method == name) return true;
    }
    return false;
}

// The environment that makes the fixture libraries answer as these rows expect.
inline std::vector<std::pair<std::string, std::string>> fixtureAnswers() {
    return {{"LUMIVANE_FIXTURE_RESULT", kFixtureNumber}, {"LUMIVANE_FIXTURE_TEXT_GetSN", kScriptedSerial}};
}

namespace cases {

inline std::string q(const std::string& text) { return "\"" + text + "\""; }

// A number export reached; the code is 0.
inline MethodCase number(const std::string& method, std::vector<std::string> params, const std::string& call) {
    return {method, std::move(params), "||0||" + kFixtureNumber + "||", {call}, true};
}

// A text export reached, answering its own call line; the code is 0.
inline MethodCase text(const std::string& method, std::vector<std::string> params, const std::string& call) {
    return {method, std::move(params), "||0||" + call + "||", {call}, true};
}

inline MethodCase unknown(const std::string& method) { return {method, {}, kUnknownMethod, {}, false}; }

inline void add(std::vector<MethodCase>& to, std::initializer_list<MethodCase> rows) {
    to.insert(to.end(), rows.begin(), rows.end());
}

}  // namespace cases

inline std::vector<MethodCase> pkcs11Cases() {
    using namespace cases;
    std::vector<MethodCase> rows;
    for (const std::string name : {"GetCardType", "GetCardStatus", "GetVESKPKICardInfo", "Logout", "SavePdf", "ShowPdf",
                                   "DeletePdf", "LoginUI", "ClearExpiredCert", "SlotDetect", "CheckCardReader"}) {
        rows.push_back(number(name, {"ignored"}, name + "()"));
    }
    for (const std::string name : {"SignPKCS7", "SignPKCS7ByFile", "SignPKCS7UTF8", "SignPKCS7ByBigFile", "VerifyPKCS7",
                                   "SignPKCS1", "SignPKCS1ByFile", "IFXVerify", "ReadHCAData"}) {
        const std::string p1 = readsParam1(name) ? kReadableFile : "a1";
        rows.push_back(number(name, {p1, "ignored"}, name + "(" + q(p1) + ")"));
    }
    for (const std::string name : {"SetTokenType", "SelectCert", "SelectCertUI", "ICCardInsertCheck", "SetEncoding"}) {
        rows.push_back(number(name, {"12abc"}, name + "(12)"));
    }
    for (const std::string name : {"Login", "readGPKIUserData", "CertEncrypt", "ImportCert"}) {
        rows.push_back(number(name, {"a1", "a2", "ignored"}, name + "(" + q("a1") + ", " + q("a2") + ")"));
    }
    for (const std::string name : {"Hash", "HashFile", "SignPkcs1Hashed", "AcceptPKCS7", "DecryptPdf"}) {
        const std::string p1 = readsParam1(name) ? kReadableFile : "a1";
        rows.push_back(number(name, {p1, "5x"}, name + "(" + q(p1) + ", 5)"));
    }
    add(rows, {
        number("SetTokenType2", {"12abc"}, "SetTokenType(12)"),
        number("SetTokenType", {""}, "SetTokenType(0)"),
        number("SetTokenType", {" -7"}, "SetTokenType(-7)"),
        number("SetTokenType", {"99999999999"}, "SetTokenType(2147483647)"),
        number("SignPKCS7", {"簽章資料"}, "SignPKCS7(" + q("簽章資料") + ")"),
        number("Login", {"a1"}, "Login(" + q("a1") + ", " + q("") + ")"),
        number("SelectCertID", {"3", "cert"}, "SelectCertID(3, " + q("cert") + ")"),
        number("SymEncrypt", {"plain", "key", "x"}, "SymEncrypt(" + q("plain") + ", " + q("key") + ", " + q("{sym}") + ")"),
        number("SymDecrypt", {"cipher", "key"}, "SymDecrypt(" + q("cipher") + ", " + q("key") + ", " + q("{sym}") + ")"),
        number("MakePKCS10", {"1", "2", "CN=x"}, "MakePKCS10(1, 2, " + q("CN=x") + ")"),
        number("CreatePKCS10", {"CN=x", "2", "1"}, "MakePKCS10(1, 2, " + q("CN=x") + ")"),
        number("IFXSign", {"a1", "a2", "a3", "4", "ignored"}, "IFXSign(" + q("a1") + ", " + q("a2") + ", " + q("a3") + ", 4)"),
        number("ChangeCardPasswd", {"old", "new", "3"}, "ChangeCardPasswd(" + q("old") + ", " + q("new") + ", 3)"),
        number("ChangePin", {"old", "new", "3"}, "ChangeCardPasswd(" + q("old") + ", " + q("new") + ", 0)"),
        number("DefaultPinCheck", {"ignored"}, "Login2(<3a5c7e9b1d2f4860>)"),
        // The error methods of the common frame reach the component.
        number("GetErrorCode", {}, "GetErrorCode()"),
        number("getErrorCode", {}, "GetErrorCode()"),
        text("GetErrorMsg", {}, "GetErrorMsg()"),
        text("getErrorMsg", {}, "GetErrorMsg()"),
    });
    for (const std::string name :
         {"GetCertFinger", "GetSelectedCertB64", "GetSelectedCertSerial", "GetSelectedCertSubject", "GetSelectedCertIssuer",
          "GetSelectedCertNotBefore", "GetSelectedCertNotAfter", "GetVESKCardSN", "GetVESKCardType", "GetHiCertType",
          "GetHiCertTailCitizenID", "GetHiCertUniformOrganizationID", "GetCardPriSec", "GetPKCS7Data", "GetGPKICardNo",
          "getGPKIUserData", "GetVerifiedContent", "GetVerifiedCertB64", "GetVerifiedCertSerial",
          "GetVerifiedCertSubject", "GetVerifiedCertIssuer", "GetVerifiedCertNotBefore", "GetVerifiedCertNotAfter",
          "GetCertEncryptedData", "GetHashedData", "GetSymEncryptedData", "GetSymDecryptedData", "GetPKCS1Data",
          "GetBase64CSR", "GetBase64MAC", "GetHiCertCaName", "GetHiCertSubjectTypeCht", "GetHiCertSubjectTypeEng",
          "GetHiCertEntityOID", "GetIFXSignData", "GetPdfFileName", "GetCardSerial", "GetBasicData", "GetHCAData"}) {
        rows.push_back(text(name, {"ignored"}, name + "()"));
    }
    add(rows, {
        text("GetSelectedCertFinger", {}, "GetCertFinger()"),
        text("GetPKCS1SignData", {}, "GetPKCS1Data()"),
        text("GetPKCS10", {}, "GetBase64CSR()"),
        text("GetIfxSignData", {}, "GetIFXSignData()"),
        unknown("getifxsigndata"),
        unknown("SetErrorCode"),
        unknown("Login2"),
        unknown("ClearCard"),
    });
    return rows;
}

// The rows that the ATM and CARD tables share, with the status as code.
inline std::vector<MethodCase> sharedCardCases() {
    using namespace cases;
    std::vector<MethodCase> rows;
    for (const std::string name : {"ReadSN", "Read1001", "ReadCardNo", "GenRandom", "UnlockANPin", "ConnectCard",
                                   "DisConnectCard", "GetCardType"}) {
        rows.push_back(number(name, {"ignored"}, name + "()"));
    }
    for (const std::string name : {"VerifyANPin", "ResetANPIN", "VerifyPin", "GenerateTAC"}) {
        rows.push_back(number(name, {"p1", "ignored"}, name + "(" + q("p1") + ")"));
    }
    for (const std::string name : {"TermAuth", "TWNCH1"}) {
        rows.push_back(number(name, {"p1", "p2", "ignored"}, name + "(" + q("p1") + ", " + q("p2") + ")"));
    }
    for (const std::string name : {"Get1001", "GetRand", "GetTAC", "GetCardNo", "GetErrorMsg"}) {
        rows.push_back(text(name, {"ignored"}, name + "()"));
    }
    add(rows, {
        number("FISC1", {"p1", "p2", "p3", "p4", "ignored"},
               "FISC1(" + q("p1") + ", " + q("p2") + ", " + q("p3") + ", " + q("p4") + ")"),
        text("FISC2", {"p1", "p2", "p3", "p4", "p5", "ignored"},
             "FISC2(" + q("p1") + ", " + q("p2") + ", " + q("p3") + ", " + q("p4") + ", " + q("p5") + ")"),
        text("FISC2", {"p1"}, "FISC2(" + q("p1") + ", " + q("") + ", " + q("") + ", " + q("") + ", " + q("") + ")"),
        number("VerifyPin", {"密碼"}, "VerifyPin(" + q("密碼") + ")"),
        unknown("getErrorMsg"),
        unknown("getErrorCode"),
        unknown("readsn"),
    });
    return rows;
}

inline std::vector<MethodCase> atmCases() {
    using namespace cases;
    std::vector<MethodCase> rows = sharedCardCases();
    add(rows, {
        text("GetDllVersion", {}, "GetAtmDllVersion()"),
        text("GetDLLVersion", {}, "GetAtmDllVersion()"),
        text("GetAtmDllVersion", {}, "GetAtmDllVersion()"),
        number("ClearCard", {}, "ClearCard()"),
        number("TWNCH2", {"p1", "p2", "p3", "p4", "p5", "p6"}, "TWNCH2(" + q("p1") + ", " + q("p2") + ", " + q("p3") + ")"),
        number("TWNCH3", {"p1", "p2", "p3", "p4", "p5", "p6"},
               "TWNCH3(" + q("p1") + ", " + q("p2") + ", " + q("p3") + ", " + q("p4") + ", " + q("p5") + ")"),
        // The ATM library's serial number is passed on as it comes.
        {"GetSN", {}, "||0||" + kScriptedSerial + "||", {"GetSN()"}, true},
        number("GetCardReaderType", {}, "GetCardReaderType()"),
        number("SetCardReaderList", {"r1", "ignored"}, "SetCardReaderList(" + q("r1") + ")"),
        number("TWNCH2A", {"p1", "p2", "p3"}, "TWNCH2A(" + q("p1") + ", " + q("p2") + ")"),
        // No error-code row on ATM sessions; the library's own export is never reached.
        unknown("GetErrorCode"),
        unknown("Unlock00CA"),
        unknown("VerrifyPIN"),
    });
    return rows;
}

inline std::vector<MethodCase> cardCases() {
    using namespace cases;
    std::vector<MethodCase> rows = sharedCardCases();
    const auto alwaysFailed = [](const std::string& method, std::vector<std::string> params, const std::string& call,
                                 const std::string& value) {
        return MethodCase{method, std::move(params), "||-1||" + value + "||", {call}, false};
    };
    add(rows, {
        text("GetDllVersion", {}, "GetDllVersion()"),
        text("GetDLLVersion", {}, "GetDllVersion()"),
        number("GetErrorCode", {}, "GetErrorCode()"),
        number("Unlock00CA", {"ignored"}, "Unlock00CA()"),
        number("Unlock00C3", {}, "Unlock00C3()"),
        number("TWNCH2", {"p1", "p2", "p3"}, "TWNCH2(" + q("p1") + ", " + q("p2") + ")"),
        number("TWNCH3", {"p1", "p2", "p3", "p4", "p5"},
               "TWNCH3(" + q("p1") + ", " + q("p2") + ", " + q("p3") + ", " + q("p4") + ")"),
        // The CARD library's serial number keeps only ASCII letters and digits.
        {"GetSN", {}, "||0||12ABcd||", {"GetSN()"}, true},
        // Answered without the component, and no use of the module.
        {"ClearCard", {"1"}, "||0||5004||", {}, false},
        number("ChangeANPin", {"old", "new", "ignored"}, "ChangeANPin(" + q("old") + ", " + q("new") + ")"),
        alwaysFailed("WriteCertMAC", {"m1", "ignored"}, "WriteCertMAC(" + q("m1") + ")", kFixtureNumber),
        alwaysFailed("ReadBinary", {}, "ReadBinary()", "ReadBinary()"),
        alwaysFailed("ReadPKMAC", {}, "ReadPKMAC()", "ReadPKMAC()"),
        alwaysFailed("MoveCert", {"p1", "p2", "p3"}, "MoveCert(" + q("p1") + ", " + q("p2") + ")", kFixtureNumber),
        alwaysFailed("ReadEF1001", {"12abc"}, "ReadEF1001(12)", "ReadEF1001(12)"),
        alwaysFailed("WriteEF8000", {"data"}, "WriteEF8000(" + q("data") + ")", kFixtureNumber),
        alwaysFailed("WriteEF1001", {"12", "abc"}, "WriteEF1001(12, " + q("abc") + ")", kFixtureNumber),
        alwaysFailed("Read8000", {"12", "abc"}, "Read8000(12, " + q("abc") + ")", "Read8000(12, " + q("abc") + ")"),
        alwaysFailed("Read8000", {"", ""}, "Read8000(0, " + q("") + ")", "Read8000(0, " + q("") + ")"),
        alwaysFailed("Check", {}, "Check()", kFixtureNumber),
        alwaysFailed("ResetPIN", {"p1"}, "ResetPIN(" + q("p1") + ")", kFixtureNumber),
        alwaysFailed("VerrifyPIN", {"p1"}, "VerrifyPIN(" + q("p1") + ")", kFixtureNumber),
        alwaysFailed("UnlockKey", {"p1"}, "UnlockKey(" + q("p1") + ")", kFixtureNumber),
        alwaysFailed("GetCardStatus", {}, "GetCardStatus()", kFixtureNumber),
        unknown("VerifyPIN"),
        // ATM rows that the CARD table does not have; the library exports them all the same.
        unknown("GetAtmDllVersion"),
        unknown("GetCardReaderType"),
        unknown("SetCardReaderList"),
        unknown("TWNCH2A"),
    });
    return rows;
}

// Against the variant of the libraries that lacks some exports (FIXTURE_OMISSIBLE in their
// export lists): what each kind of row answers when its export is missing.
inline std::vector<MethodCase> pkcs11MissingCases() {
    // A missing export still answers code 0, which counts as a use.
    return {
        {"Login", {"a1", "a2"}, "||0||-1||", {}, true},
        {"DefaultPinCheck", {}, "||0||-1||", {}, true},
        {"GetCertFinger", {}, "||0||||", {}, true},
        {"GetSelectedCertFinger", {}, "||0||||", {}, true},
        {"GetErrorCode", {}, "||0||-1||", {}, true},
        {"GetErrorMsg", {}, "||0||||", {}, true},
        // The exports the variant keeps are still reached.
        cases::number("GetCardType", {}, "GetCardType()"),
    };
}

inline std::vector<MethodCase> atmMissingCases() {
    return {
        {"ClearCard", {}, "||-1||-1||", {}, false},
        {"TWNCH2", {"p1", "p2", "p3"}, "||-1||-1||", {}, false},
        {"GetSN", {}, "||-1||||", {}, false},
        {"GetDllVersion", {}, "||-1||||", {}, false},
        {"GetAtmDllVersion", {}, "||-1||||", {}, false},
        {"GetErrorMsg", {}, "||-1||||", {}, false},
        cases::number("TWNCH3", {"p1", "p2", "p3", "p4", "p5"},
                      "TWNCH3(\"p1\", \"p2\", \"p3\", \"p4\", \"p5\")"),
    };
}

inline std::vector<MethodCase> cardMissingCases() {
    return {
        {"Unlock00CA", {}, "||-1||-1||", {}, false},
        {"GetSN", {}, "||-1||||", {}, false},
        {"GetErrorCode", {}, "||-1||-1||", {}, false},
        {"GetDllVersion", {}, "||-1||||", {}, false},
        {"GetErrorMsg", {}, "||-1||||", {}, false},
        // ChangeANPin's code tells only that the module is loaded.
        {"ChangeANPin", {"old", "new"}, "||0||-1||", {}, true},
        {"ReadBinary", {}, "||-1||||", {}, false},
        {"WriteEF8000", {"data"}, "||-1||-1||", {}, false},
        {"ClearCard", {}, "||0||5004||", {}, false},
    };
}

}  // namespace lumivane::test
