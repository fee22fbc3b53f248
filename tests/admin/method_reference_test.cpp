// The method reference: shapes as the row builders fill them, rows of several kinds joined only
// when they agree, and the drift between the tables and their descriptions reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/method_reference.h"
#include "shell/module_registry.h"

using namespace lumivane;
using namespace lumivane::admin;

namespace {

// Searches only the table of the given kind. Tables hold indices into reference.entries, so a
// joined entry can be reached from several kinds, and the returned pointer lives only as long as
// the reference passed in. A kind without a table, or a name its table lacks, gives nullptr.
const MethodEntry* entryOf(const MethodReference& reference, const std::string& kind, const std::string& name) {
    for (const auto& [table, entries] : reference.tables) {
        if (table != kind) continue;
        for (const size_t i : entries) {
            if (reference.entries[i].name == name) return &reference.entries[i];
        }
    }
    return nullptr;
}

// Compares whole messages, not parts of them, so rewording a problem in the builder makes the
// drift test fail.
bool hasProblem(const MethodReference& reference, const std::string& text) {
    return std::find(reference.problems.begin(), reference.problems.end(), text) != reference.problems.end();
}

}  // namespace

TEST(MethodReference, ShapesComeFromTheRowsArgumentSources) {
    const MethodReference reference = buildMethodReference(moduleKinds(), methodDescriptions());
    const auto t = textParam;
    const auto n = numberParam;
    // Each case states which parameters a row reads, with type and position: t(1), t(4), n(5) is
    // text Param1, text Param4 and number Param5, with Param2 and Param3 unread.
    const struct {
        const char* kind;
        const char* name;
        std::vector<ParamUse> params;
        ResultForm result;
        AnswerCode code;
    } cases[] = {
        // Sources in another order than the positions; a constant reads nothing.
        {"PKCS11", "CreatePKCS10", {t(1), n(2), n(3)}, ResultForm::number, AnswerCode::whenLoaded},
        {"PKCS11", "ChangePin", {t(1), t(2)}, ResultForm::number, AnswerCode::whenLoaded},
        {"CAPI", "CAPI_CreatePKCS10", {t(1)}, ResultForm::text, AnswerCode::whenLoaded},
        // A source of its own that reads three parameters; a gap in the positions.
        {"CAPI", "AcceptPKCS7", {t(1), t(4), n(5)}, ResultForm::number, AnswerCode::whenLoaded},
        {"CAPI", "ChangePfxPasswdEx", {t(1), t(2), t(3), t(4), n(6)}, ResultForm::number, AnswerCode::whenLoaded},
        {"CAPI", "SignPKCS7ByBigFile", {t(1), n(2), n(3)}, ResultForm::text, AnswerCode::whenLoaded},
        // The card rows' codes.
        {"CARD", "ReadEF1001", {n(1)}, ResultForm::text, AnswerCode::alwaysMinus1},
        {"CARD", "ChangeANPin", {t(1), t(2)}, ResultForm::number, AnswerCode::whenLoaded},
        {"CARD", "ClearCard", {}, ResultForm::number, AnswerCode::always0},
        {"ATM", "TWNCH3", {t(1), t(2), t(3), t(4), t(5)}, ResultForm::number, AnswerCode::whenCalled},
        {"CARD", "TWNCH3", {t(1), t(2), t(3), t(4)}, ResultForm::number, AnswerCode::whenCalled},
        {"TPM", "setProvider", {n(1)}, ResultForm::number, AnswerCode::always0},
        {"TPM", "getPubKey", {}, ResultForm::text, AnswerCode::always0},
        // The session frame's rows, in every kind.
        {"TPM", "finalizeAgent", {}, ResultForm::number, AnswerCode::alwaysMinus1},
        {"ATM", "VerifyServerResponse", {t(1)}, ResultForm::number, AnswerCode::always0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.name);
        const MethodEntry* entry = entryOf(reference, c.kind, c.name);
        // Reached for names such as finalizeAgent, which the kind's own table does not index.
        if (!entry) {
            // The frame's rows are listed once for every kind.
            for (const MethodEntry& e : reference.entries) {
                // The group check keeps another kind's row from standing in: if ATM lost TWNCH3,
                // CARD's entry of that name must not satisfy the ATM case.
                if (e.name == c.name && e.group != MethodGroup::kind) entry = &e;
            }
        }
        // Ends the whole test at the first case without an entry, because the next line
        // dereferences it. A wrong shape only records a failure and lets the remaining cases run.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->facts.shape, methodShape(c.result, c.code, c.params));
    }
}

TEST(MethodReference, EveryRowIsListedAndRowsJoinOnlyWhenTheyAgree) {
    const MethodReference reference = buildMethodReference(moduleKinds(), methodDescriptions());
    // front() is evaluated only when the check fails, which is when the list has at least one
    // problem.
    EXPECT_TRUE(reference.problems.empty()) << reference.problems.front();
    for (const ModuleKind& kind : moduleKinds()) {
        const auto table = std::find_if(reference.tables.begin(), reference.tables.end(),
                                        [&](const auto& t) { return t.first == kind.name; });
        ASSERT_NE(table, reference.tables.end()) << kind.name;
        // Joining must not shorten a table: the shared ReadSN entry counts once in CARD's table
        // and once in ATM's.
        EXPECT_EQ(table->second.size(), kind.methods().size()) << kind.name;
    }
    // The name must be in that kind's table, as the entry is dereferenced at once; the frame's
    // rows cannot be asked for here.
    const auto kindsOf = [&](const char* kind, const char* name) { return entryOf(reference, kind, name)->kinds; };
    // Looked up through ATM yet listing CARD first: the comparison covers the order of the kinds
    // as well as their names.
    EXPECT_EQ(kindsOf("ATM", "ReadSN"), (std::vector<std::string>{"CARD", "ATM"}));
    // Same name, other arguments (TWNCH2) or another code (ClearCard, GetSN): one entry each.
    EXPECT_EQ(kindsOf("ATM", "TWNCH2"), std::vector<std::string>{"ATM"});
    // Asked from both sides, so neither kind's entry may list the other.
    EXPECT_EQ(kindsOf("CARD", "TWNCH2"), std::vector<std::string>{"CARD"});
    EXPECT_EQ(kindsOf("CARD", "ClearCard"), std::vector<std::string>{"CARD"});
    // One name can have a joined and a separate entry: CAPI and PKCS11 share GetErrorCode while
    // CARD keeps its own.
    EXPECT_EQ(kindsOf("CAPI", "GetErrorCode"), (std::vector<std::string>{"CAPI", "PKCS11"}));
    EXPECT_EQ(kindsOf("CARD", "GetErrorCode"), std::vector<std::string>{"CARD"});
    // Same shape, other prose: the two Hash rows stay apart.
    EXPECT_EQ(kindsOf("PKCS11", "Hash"), std::vector<std::string>{"PKCS11"});
}

TEST(MethodReference, MarksAreReadFromTheRows) {
    const MethodReference reference = buildMethodReference(moduleKinds(), methodDescriptions());
    const std::string json = referenceJson(reference);
    const auto entryJson = [&](const std::string& name, const std::string& kinds) {
        // Matches the exact layout of the JSON, kinds on the line after name at six spaces, so
        // changed indentation breaks the lookup. Including the kinds tells entries of the same
        // name apart.
        const size_t at = json.find("\"name\": \"" + name + "\",\n      \"kinds\": " + kinds);
        EXPECT_NE(at, std::string::npos) << name;
        // Stops at the closing brace at four spaces, so the marks of a following entry cannot
        // satisfy a check on this one.
        return json.substr(at, json.find("\n    }", at) - at);
    };
    EXPECT_NE(entryJson("SymDecrypt", "[\"PKCS11\"]").find("\"marks\": {\"secret\": [\"params\", \"answer\"]}"),
              std::string::npos);
    EXPECT_NE(entryJson("GetSymDecryptedData", "[\"PKCS11\"]").find("\"marks\": {\"secret\": [\"answer\"]}"),
              std::string::npos);
    // A method without secrets still gets a marks object, an empty one.
    EXPECT_NE(entryJson("GetPKCS7Data", "[\"PKCS11\"]").find("\"marks\": {}"), std::string::npos);
    EXPECT_NE(referenceMarkdown(reference).find("| `Login` | `Param1` text: the PIN<br>`Param2` text: "),
              std::string::npos);
}

TEST(MethodReference, DriftBetweenTablesAndDescriptionsIsReported) {
    // A copy, so the edits below do not reach the built-in descriptions.
    std::vector<MethodDescription> descriptions(methodDescriptions().begin(), methodDescriptions().end());
    std::erase_if(descriptions, [](const MethodDescription& d) { return std::string(d.name) == "Login"; });
    for (MethodDescription& d : descriptions) {
        // Giving a meaning to Param2 alone yields two problems, as the row reads Param1 and not
        // Param2.
        if (std::string(d.kinds) == "TPM" && std::string(d.name) == "sign") d.params = {{2, "the text"}};
        // An empty sentence must be reported just like a description that is absent.
        if (std::string(d.kinds) == "CARD" && std::string(d.name) == "Check") d.sentence = "";
    }
    descriptions.push_back({"TPM", "signAll", "Signs everything.", {}});
    const MethodReference reference = buildMethodReference(moduleKinds(), descriptions);
    for (const char* expected : {
             "PKCS11 Login: no description",
             "CARD Check: no description",
             "TPM sign: Param1 is read but has no meaning",
             "TPM sign: Param2 has a meaning but the row does not read it",
             "TPM signAll: described, but no method table has the row",
         }) {
        EXPECT_TRUE(hasProblem(reference, expected)) << expected;
    }
    // Login and Check give one problem each, sign two and signAll one: the exact count shows that
    // the edits cause no other report.
    EXPECT_EQ(reference.problems.size(), 5u) << reference.problems.front();
}
