// The marks that say what each row does with the user's keys and files: representative rows of
// every kind, and every row that takes a file path (as the components' documentation lists
// them) marked, with no other row marked as touching files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "common/text.h"
#include "sessions/method_table.h"
#include "sessions/module_kinds.h"
#include "sessions/session_methods.h"
#include "shell/module_registry.h"

namespace lumivane {
namespace {

const ModuleKind& kindNamed(std::string_view name) {
    for (const ModuleKind& kind : moduleKinds()) {
        if (kind.name == name) return kind;
    }
    throw std::runtime_error("no kind " + std::string(name));
}

const MethodRow& rowOf(std::string_view kind, std::u16string_view method) {
    const MethodRow* row = findMethodRow(kindNamed(kind).methods(), method);
    if (!row) throw std::runtime_error("no row " + utf16ToUtf8(method));
    return *row;
}

constexpr uint16_t P(unsigned n) { return fileParam(n); }

TEST(RowEffects, RepresentativeRowsOfEveryKind) {
    const struct {
        const char* kind;
        const char16_t* method;
        Effects effects;
    } cases[] = {
        // PKCS11
        {"PKCS11", u"HashFile", {.reads = P(1)}},
        {"PKCS11", u"SignPKCS7", {.keys = KeyUse::signsOrDecrypts}},
        {"PKCS11", u"SignPKCS7ByFile", {.reads = P(1), .keys = KeyUse::signsOrDecrypts}},
        {"PKCS11", u"MakePKCS10", {.keys = KeyUse::changesStore}},
        {"PKCS11", u"Login", {.secretCheck = SecretCheck::failsUnlessZero, .logsIn = true}},
        {"PKCS11", u"DefaultPinCheck", {.secretCheck = SecretCheck::failsUnlessZero, .logsIn = true}},
        // The PIN comes from the user's own dialog, not the page: no guess to count.
        {"PKCS11", u"LoginUI", {.logsIn = true}},
        {"PKCS11", u"ClearExpiredCert", {.keys = KeyUse::changesStore | KeyUse::deletes}},
        {"PKCS11", u"GetSelectedCertSubject", {}},
        // CAPI
        {"CAPI", u"ExportPfxFromIE", {.writesInto = P(2), .keys = KeyUse::exportsKey}},
        {"CAPI", u"CAPI_ExportPKCS12", {.writes = P(5), .keys = KeyUse::exportsKey}},
        {"CAPI", u"DeleteIECert", {.keys = KeyUse::changesStore | KeyUse::deletes}},
        {"CAPI", u"ImportPfxToIE", {.reads = P(1), .keys = KeyUse::changesStore, .secretCheck = SecretCheck::failsUnlessZero}},
        {"CAPI", u"CheckPfxFile", {.reads = P(1), .secretCheck = SecretCheck::failsUnlessZero}},
        {"CAPI", u"CAPI_PFXSign", {.reads = P(2), .keys = KeyUse::signsOrDecrypts, .secretCheck = SecretCheck::failsWhenEmpty}},
        {"CAPI", u"ChangePfxPasswd", {.reads = P(1), .writes = P(1) | P(4), .secretCheck = SecretCheck::failsUnlessZero}},
        {"CAPI", u"SelectSignerEx", {.reads = P(1), .folder = 2, .secretCheck = SecretCheck::failsUnlessZero}},
        {"CAPI", u"SetDefaultPfxFileName", {.namesFile = P(1)}},
        {"CAPI", u"CertDecryptPkcs7", {.keys = KeyUse::signsOrDecrypts}},
        {"CAPI", u"SignPkcs1Hashed", {.keys = KeyUse::signsOrDecrypts}},
        {"CAPI", u"CreatePKCS10", {.keys = KeyUse::changesStore}},
        {"CAPI", u"AcceptPKCS7", {.keys = KeyUse::changesStore}},
        {"CAPI", u"GetIECertSubject", {}},
        {"CAPI", u"SymDecrypt", {}},
        // ATM and CARD
        {"ATM", u"VerifyPin", {.secretCheck = SecretCheck::failsUnlessZero}},
        {"ATM", u"GenerateTAC", {.keys = KeyUse::signsOrDecrypts}},
        {"ATM", u"ReadCardNo", {}},
        {"CARD", u"VerrifyPIN", {.secretCheck = SecretCheck::failsUnlessZero}},
        {"CARD", u"ChangeANPin", {.keys = KeyUse::changesStore, .secretCheck = SecretCheck::failsUnlessZero}},
        {"CARD", u"WriteEF1001", {.keys = KeyUse::changesStore}},
        {"CARD", u"ClearCard", {}},  // never reaches the component
        // TPM
        {"TPM", u"genECCKey", {.keys = KeyUse::changesStore}},
        {"TPM", u"sign", {.keys = KeyUse::signsOrDecrypts}},
        {"TPM", u"getPubKey", {}},
    };
    for (const auto& c : cases) {
        const MethodRow& row = rowOf(c.kind, c.method);
        SCOPED_TRACE(std::string(c.kind) + " " + utf16ToUtf8(c.method));
        EXPECT_EQ(row.effects.reads, c.effects.reads);
        EXPECT_EQ(row.effects.writes, c.effects.writes);
        EXPECT_EQ(row.effects.writesInto, c.effects.writesInto);
        EXPECT_EQ(row.effects.namesFile, c.effects.namesFile);
        EXPECT_EQ(row.effects.folder, c.effects.folder);
        EXPECT_EQ(row.effects.keys, c.effects.keys);
        EXPECT_EQ(row.effects.secretCheck, c.effects.secretCheck);
    }
    // The frame's own rows touch nothing of the user's.
    for (const auto& row : commonMethods()) EXPECT_FALSE(row.effects.touchesFiles() || row.effects.keys != KeyUse::none);
    for (const auto& row : serverAuthMethods()) EXPECT_EQ(row.effects, Effects{});
}

// The rows whose parameters name files, as the components' documentation lists them (and, for
// the vendors' exports that ours do not support, as their names and parameters say).
const std::map<std::string, std::set<std::u16string>> kPathRows = {
    {"PKCS11", {u"HashFile", u"SignPKCS7ByFile", u"SignPKCS7ByBigFile", u"SignPKCS1ByFile", u"DecryptPdf"}},
    {"CAPI",
     {u"HashFile", u"QueryPfxInfo", u"CheckPfxFile", u"ChangePfxPasswd", u"ChangePfxPasswdEx", u"ImportPfxToIE",
      u"ExportPfxFromIE", u"SetDefaultPfxFileName", u"CAPI_ExportPKCS12", u"SelectSignerEx", u"SelectSignerEx2",
      u"CAPI_PFXSign", u"SignPKCS7ByBigFile", u"ExportMobileFromPfx", u"DecryptPdf"}},
    {"ATM", {}},
    {"CARD", {}},
    {"TPM", {}},
};

TEST(RowEffects, EveryRowThatTakesAFilePathIsMarkedAndNoOther) {
    for (const ModuleKind& kind : moduleKinds()) {
        ASSERT_TRUE(kPathRows.count(std::string(kind.name))) << kind.name;
        const auto& expected = kPathRows.at(std::string(kind.name));
        std::set<std::u16string> marked;
        for (const MethodRow& row : kind.methods()) {
            if (!row.effects.touchesFiles()) continue;
            marked.insert(std::u16string(row.name));
            // Every marked path is a text parameter that the row reads.
            const Effects& e = row.effects;
            for (uint8_t n = 1; n <= 9; ++n) {
                if (((e.reads | e.writes | e.writesInto | e.namesFile) & fileParam(n)) == 0) continue;
                EXPECT_NE(std::find(row.shape.params.begin(), row.shape.params.end(), textParam(n)), row.shape.params.end())
                    << kind.name << " " << utf16ToUtf8(row.name) << " Param" << int(n);
            }
        }
        EXPECT_EQ(marked, expected) << kind.name;
    }
}

// Every row that takes a PIN or password from the page and checks it counts its failures; rows
// that set a new password only (exports) or take none do not.
TEST(RowEffects, PinAndPasswordChecksAreMarked) {
    const std::map<std::string, std::set<std::u16string>> checks = {
        {"PKCS11", {u"Login", u"DefaultPinCheck", u"ChangeCardPasswd", u"ChangePin"}},
        {"CAPI",
         {u"QueryPfxInfo", u"CheckPfxFile", u"ChangePfxPasswd", u"ChangePfxPasswdEx", u"ImportPfxToIE", u"SelectSignerEx",
          u"SelectSignerEx2", u"CAPI_PFXSign", u"ExportMobileFromPfx"}},
        {"ATM", {u"VerifyANPin", u"VerifyPin", u"ResetANPIN"}},
        {"CARD", {u"VerifyANPin", u"VerifyPin", u"ResetANPIN", u"ChangeANPin", u"ResetPIN", u"VerrifyPIN", u"UnlockKey"}},
        {"TPM", {}},
    };
    for (const ModuleKind& kind : moduleKinds()) {
        std::set<std::u16string> marked;
        for (const MethodRow& row : kind.methods()) {
            if (row.effects.secretCheck == SecretCheck::none) continue;
            marked.insert(std::u16string(row.name));
            // The traffic log hides what such a row is given.
            EXPECT_TRUE(hidesParams(row.secret)) << kind.name << " " << utf16ToUtf8(row.name);
        }
        EXPECT_EQ(marked, checks.at(std::string(kind.name))) << kind.name;
    }
}

}  // namespace
}  // namespace lumivane
