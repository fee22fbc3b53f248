// The card tables through the loader seam: how each kind of row makes its code from the module's
// loaded flag and the binding's status, the two sizes of TWNCH2 and TWNCH3, and the CARD
// library's filtered serial number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/card/card_modules.h"
#include "components/fake_library.h"
#include "support/commands.h"
#include "support/method_runner.h"

namespace lumivane {
namespace {

using test::FakeLibrary;

std::vector<std::string> calls;

int32_t seven() {
    calls.push_back("number");
    return 7;
}
const char16_t* text() {
    calls.push_back("text");
    return u"t-1";
}
int32_t twoTexts(const char16_t*, const char16_t*) {
    calls.push_back("2 texts");
    return 8;
}
int32_t threeTexts(const char16_t*, const char16_t*, const char16_t*) {
    calls.push_back("3 texts");
    return 12;
}
int32_t fourTexts(const char16_t*, const char16_t*, const char16_t*, const char16_t*) {
    calls.push_back("4 texts");
    return 16;
}
int32_t fiveTexts(const char16_t*, const char16_t*, const char16_t*, const char16_t*, const char16_t*) {
    calls.push_back("5 texts");
    return 20;
}
const char16_t* serialText = nullptr;
const char16_t* serial() { return serialText; }

// Every parameter filled: p1 to p9.
ComponentCommand command(const std::u16string& method) {
    return test::componentCommand(method, {u"p1", u"p2", u"p3", u"p4", u"p5", u"p6", u"p7", u"p8", u"p9"});
}

template <class Module>
std::optional<MethodAnswer> run(Module& module, const std::u16string& method) {
    test::MethodRunner runner;
    if constexpr (std::is_same_v<Module, AtmModule>) return runner(atmMethods(), module, command(method));
    else return runner(cardMethods(), module, command(method));
}

// A module of the kind on the fake library; `loaded` false leaves it as a failed load does.
template <class Module>
struct FakeSession {
    explicit FakeSession(bool loaded) {
        calls.clear();
        std::string error;
        if (loaded) loadLibraryModule<Module>(module, "/opt/agent", "VESK.dll", nullptr, error);
    }
    FakeLibrary library;
    Module module{FakeLibrary::loader()};
};

struct RowCase {
    const char* kind;
    const char* method;
    const char* exportName;  // what the fake library exports for the row, if anything
    void* entry;
    bool loaded;
    std::string answer;
    bool refreshes;
    std::vector<std::string> calls;
};

void* fn(auto* f) { return reinterpret_cast<void*>(f); }

class CardRowTest : public ::testing::TestWithParam<RowCase> {};

template <class Module>
void checkRow(const RowCase& c) {
    FakeSession<Module> s(c.loaded);
    if (c.exportName) s.library.exports[c.exportName] = c.entry;
    const auto answer = run(s.module, std::u16string(c.method, c.method + std::char_traits<char>::length(c.method)));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, c.answer);
    EXPECT_EQ(answer->refreshLastUse, c.refreshes);
    EXPECT_EQ(calls, c.calls);
}

TEST_P(CardRowTest, CodeAndUseFollowTheRowKind) {
    if (std::string(GetParam().kind) == "ATM") checkRow<AtmModule>(GetParam());
    else checkRow<CardModule>(GetParam());
}

const std::vector<std::string> none;
const std::vector<std::string> number{"number"};
const std::vector<std::string> textCall{"text"};

INSTANTIATE_TEST_SUITE_P(
    Rows, CardRowTest,
    ::testing::Values(
        // Status rows: the status is the code; only a call (status 0) is a use.
        RowCase{"ATM", "ReadSN", "ReadSN", fn(seven), true, "||0||7||", true, number},
        RowCase{"ATM", "ReadSN", nullptr, nullptr, true, "||-1||-1||", false, none},
        RowCase{"ATM", "ReadSN", "ReadSN", fn(seven), false, "||-1||-1||", false, none},
        RowCase{"ATM", "Get1001", "Get1001", fn(text), true, "||0||t-1||", true, textCall},
        RowCase{"ATM", "Get1001", nullptr, nullptr, true, "||-1||||", false, none},
        RowCase{"ATM", "Get1001", "Get1001", fn(text), false, "||-1||||", false, none},
        RowCase{"ATM", "GetDllVersion", "GetAtmDllVersion", fn(text), true, "||0||t-1||", true, textCall},
        RowCase{"ATM", "GetDllVersion", "GetAtmDllVersion", fn(text), false, "||-1||||", false, none},
        RowCase{"ATM", "ClearCard", "ClearCard", fn(seven), true, "||0||7||", true, number},
        RowCase{"ATM", "ClearCard", nullptr, nullptr, true, "||-1||-1||", false, none},
        RowCase{"CARD", "Unlock00C3", "Unlock00C3", fn(seven), true, "||0||7||", true, number},
        RowCase{"CARD", "Unlock00C3", nullptr, nullptr, true, "||-1||-1||", false, none},
        RowCase{"CARD", "GetErrorCode", "GetErrorCode", fn(seven), true, "||0||7||", true, number},
        RowCase{"CARD", "GetErrorCode", "GetErrorCode", fn(seven), false, "||-1||-1||", false, none},
        RowCase{"CARD", "GetErrorMsg", nullptr, nullptr, true, "||-1||||", false, none},
        // Rows whose code is always -1: the component is called, but the answer is no use.
        RowCase{"CARD", "Check", "Check", fn(seven), true, "||-1||7||", false, number},
        RowCase{"CARD", "Check", nullptr, nullptr, true, "||-1||-1||", false, none},
        RowCase{"CARD", "Check", "Check", fn(seven), false, "||-1||-1||", false, none},
        RowCase{"CARD", "ReadPKMAC", "ReadPKMAC", fn(text), true, "||-1||t-1||", false, textCall},
        RowCase{"CARD", "ReadPKMAC", nullptr, nullptr, true, "||-1||||", false, none},
        RowCase{"CARD", "ReadPKMAC", "ReadPKMAC", fn(text), false, "||-1||||", false, none},
        // ChangeANPin: code 0 whenever the module is loaded.
        RowCase{"CARD", "ChangeANPin", "ChangeANPin", fn(twoTexts), true, "||0||8||", true, {"2 texts"}},
        RowCase{"CARD", "ChangeANPin", nullptr, nullptr, true, "||0||-1||", true, none},
        RowCase{"CARD", "ChangeANPin", "ChangeANPin", fn(twoTexts), false, "||-1||-1||", false, none},
        // ClearCard on CARD: fixed, loaded or not, never the component's, never a use.
        RowCase{"CARD", "ClearCard", "ClearCard", fn(seven), true, "||0||5004||", false, none},
        RowCase{"CARD", "ClearCard", "ClearCard", fn(seven), false, "||0||5004||", false, none}),
    [](const auto& info) {
        return std::string(info.param.kind) + "_" + info.param.method + (info.param.exportName ? "" : "_missing") +
               (info.param.loaded ? "" : "_notLoaded");
    });

// A library built for 32-bit Windows exports TWNCH2 and TWNCH3 under decorated names only; the
// size in the name decides which library's export a binding can reach.
struct SizeCase {
    const char* kind;
    const char* method;
    const char* exported;
    void* entry;
    std::string answer;
    std::vector<std::string> lookups;
};

class DecoratedSizeTest : public ::testing::TestWithParam<SizeCase> {};

template <class Module>
void checkSize(const SizeCase& c) {
    FakeSession<Module> s(true);
    s.library.exports[c.exported] = c.entry;
    const std::u16string method(c.method, c.method + std::char_traits<char>::length(c.method));
    EXPECT_EQ(run(s.module, method)->text, c.answer);
    EXPECT_EQ(s.library.lookups, c.lookups);
}

TEST_P(DecoratedSizeTest, EachBindingAsksForItsOwnSize) {
    if (std::string(GetParam().kind) == "ATM") checkSize<AtmModule>(GetParam());
    else checkSize<CardModule>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DecoratedSizeTest,
    ::testing::Values(
        SizeCase{"ATM", "TWNCH2", "_TWNCH2@12", fn(threeTexts), "||0||12||", {"TWNCH2", "_TWNCH2@12"}},
        SizeCase{"ATM", "TWNCH2", "_TWNCH2@8", fn(twoTexts), "||-1||-1||", {"TWNCH2", "_TWNCH2@12"}},
        SizeCase{"ATM", "TWNCH3", "_TWNCH3@20", fn(fiveTexts), "||0||20||", {"TWNCH3", "_TWNCH3@20"}},
        SizeCase{"ATM", "TWNCH3", "_TWNCH3@16", fn(fourTexts), "||-1||-1||", {"TWNCH3", "_TWNCH3@20"}},
        SizeCase{"CARD", "TWNCH2", "_TWNCH2@8", fn(twoTexts), "||0||8||", {"TWNCH2", "_TWNCH2@8"}},
        SizeCase{"CARD", "TWNCH2", "_TWNCH2@12", fn(threeTexts), "||-1||-1||", {"TWNCH2", "_TWNCH2@8"}},
        SizeCase{"CARD", "TWNCH3", "_TWNCH3@16", fn(fourTexts), "||0||16||", {"TWNCH3", "_TWNCH3@16"}},
        SizeCase{"CARD", "TWNCH3", "_TWNCH3@20", fn(fiveTexts), "||-1||-1||", {"TWNCH3", "_TWNCH3@16"}},
        // The other ATM-only pair of texts, for contrast with CARD's TWNCH2 of the same size.
        SizeCase{"ATM", "TWNCH2A", "_TWNCH2A@8", fn(twoTexts), "||0||8||", {"TWNCH2A", "_TWNCH2A@8"}}),
    [](const auto& info) {
        std::string name = std::string(info.param.kind) + "_" + info.param.exported;
        for (char& ch : name) if (ch == '@') ch = '_';
        return name;
    });

struct SerialCase {
    const char16_t* component;
    std::u16string filtered;
};

class SerialFilterTest : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialFilterTest, KeepsOnlyAsciiLettersAndDigits) {
    EXPECT_EQ(keepLettersAndDigits(GetParam().component ? GetParam().component : u""), GetParam().filtered);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SerialFilterTest,
    ::testing::Values(SerialCase{u"12-AB cdé", u"12ABcd"}, SerialCase{u"AZaz09", u"AZaz09"},
                      SerialCase{u"", u""}, SerialCase{u"\t0\r\n1\x7f", u"01"},
                      // Neighbours of the kept ranges, full-width forms and a surrogate pair.
                      SerialCase{u"/:@[`{９Ａ\U0001D7D8x", u"x"}, SerialCase{u"序號 A1", u"A1"}));

TEST(CardSerialNumber, CardFiltersAndAtmPassesTheTextOn) {
    serialText = u" 12-AB cdé ";
    FakeSession<CardModule> card(true);
    card.library.exports["GetSN"] = fn(serial);
    EXPECT_EQ(run(card.module, u"GetSN")->text, "||0||12ABcd||");
    serialText = nullptr;  // a null text is empty, and still a call
    EXPECT_EQ(run(card.module, u"GetSN")->text, "||0||||");
    card.library.exports.clear();
    EXPECT_EQ(run(card.module, u"GetSN")->text, "||-1||||");

    serialText = u" 12-AB cdé ";
    FakeSession<AtmModule> atm(true);
    atm.library.exports["GetSN"] = fn(serial);
    EXPECT_EQ(run(atm.module, u"GetSN")->text, "||0|| 12-AB cdé ||");
}

TEST(CardStatus, NoLibraryLeavesTheStatusAtMinusOne) {
    AtmBinding binding;
    int32_t status = 0;
    EXPECT_EQ(binding.callWithStatus(card_shared_exports::ReadSN, status), -1);
    EXPECT_EQ(status, -1);
    status = 0;
    EXPECT_EQ(binding.callWithStatus(card_shared_exports::Get1001, status), u"");
    EXPECT_EQ(status, -1);
    CardBinding card;
    status = 0;
    EXPECT_EQ(card.GetSN(status), u"");
    EXPECT_EQ(status, -1);
}

}  // namespace
}  // namespace lumivane
