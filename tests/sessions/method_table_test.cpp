// The one runner of every method table, and the rule that ties the tables together: a name is
// answered by one row only, whichever table it stands in.
#include "sessions/method_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/text.h"
#include "sessions/module_kinds.h"
#include "sessions/session_methods.h"
#include "shell/module_registry.h"
#include "support/method_runner.h"

namespace lumivane {
namespace {

struct CountingModule : ComponentModule {
    CountingModule() : ComponentModule(u"test", 99, 1) {}
    int runs = 0;
};

MethodAnswer plain(CountingModule& m, const ComponentCommand& c) {
    ++m.runs;
    return textAnswer(0, c.param(1));
}

MethodAnswer withContext(CountingModule& m, const ComponentCommand&, MethodContext& context) {
    ++m.runs;
    return textAnswer(-1, widenBytes(context.settings.productVersion));
}

TEST(MethodTable, RunsTheRowOfTheExactNameOnly) {
    const std::vector<MethodRow> rows = {
        moduleRow<CountingModule>(u"Echo", plain),
        marked(Secret::params, moduleRow<CountingModule>(u"Version", withContext)),
    };
    const struct {
        const char16_t* method;
        const char* answer;  // null: no row
        bool refreshes;
    } cases[] = {
        {u"Echo", "||0||p1||", true},
        {u"Version", "||-1||4.5.1||", false},
        {u"echo", nullptr, false},
        {u"Echo ", nullptr, false},
        {u"", nullptr, false},
    };
    for (const auto& c : cases) {
        CountingModule module;
        test::MethodRunner runner;
        runner.settings.productVersion = "4.5.1";
        ComponentCommand command;
        command.fields[0] = c.method;
        command.fields[1] = u"p1";
        const auto answer = runner(rows, module, command);
        const std::string method = utf16ToUtf8(c.method);
        ASSERT_EQ(answer.has_value(), c.answer != nullptr) << method;
        EXPECT_EQ(module.runs, c.answer ? 1 : 0) << method;
        if (!answer) continue;
        EXPECT_EQ(answer->text, c.answer) << method;
        EXPECT_EQ(answer->refreshLastUse, c.refreshes) << method;
    }
    EXPECT_EQ(findMethodRow(rows, u"Version")->secret, Secret::params);
    EXPECT_EQ(findMethodRow(rows, u"Echo")->secret, Secret::none);
}

// Server authentication, the common methods and every kind's own rows are tried one after the
// other: a name in two of them would be answered by the first only.
TEST(MethodTable, NoNameIsInTwoTablesOfOneKind) {
    for (const ModuleKind& kind : moduleKinds()) {
        std::map<std::u16string_view, int> seen;
        for (const auto& row : serverAuthMethods()) ++seen[row.name];
        for (const auto& row : commonMethods()) ++seen[row.name];
        for (const auto& row : kind.methods()) ++seen[row.name];
        for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << kind.name << " " << utf16ToUtf8(name);
    }
}

// Each kind has the common methods whose answer is its own, and only those.
TEST(MethodTable, KindsKnowTheirOwnCommonMethods) {
    const char* names[] = {"GetAgentVersion", "GetVersion", "finalizeAgent", "GetServerAuth", "GetDllVersion",
                           "GetDLLVersion",   "GetErrorCode", "getErrorCode", "GetErrorMsg",  "getErrorMsg"};
    const std::map<std::string_view, std::string> known = {
        {"CAPI", "1111111111"}, {"PKCS11", "1111111111"}, {"CARD", "1111111010"},
        {"ATM", "1111110010"},  {"TPM", "1111000000"},
    };
    for (const ModuleKind& kind : moduleKinds()) {
        std::string got;
        for (const char* name : names) got += isKnownMethod(moduleKinds(), &kind, name) ? '1' : '0';
        EXPECT_EQ(got, known.at(kind.name)) << kind.name;
    }
}

}  // namespace
}  // namespace lumivane
