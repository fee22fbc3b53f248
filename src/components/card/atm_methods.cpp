// The ATM method table, in the table's order. Every row reaches its export with the status
// out-value, and every parameter is passed as text (P{n} is ParamN).
#include <vector>

#include "components/card/card_modules.h"
#include "components/card/card_rows.h"

namespace lumivane {
namespace {

using namespace card_rows;
namespace s = card_shared_exports;
namespace a = atm_exports;

constexpr StatusRow<AtmModule> row;

// What the rows do with the card's keys and data: the transaction functions compute with the
// card's keys, the PIN rows check (and the reset and unlock rows change) the card's PINs.
constexpr Effects cardKey{.keys = KeyUse::signsOrDecrypts};
constexpr Effects changesCard{.keys = KeyUse::changesStore};
constexpr Effects pinCheck{.secretCheck = SecretCheck::failsUnlessZero};
constexpr Effects pinChange{.keys = KeyUse::changesStore, .secretCheck = SecretCheck::failsUnlessZero};

}  // namespace

std::span<const MethodRow> atmMethods() {
    static const std::vector<MethodRow> methods = {
        // The component's own version answers the version names of the library kinds.
        row(u"GetDllVersion", a::GetAtmDllVersion),
        row(u"GetDLLVersion", a::GetAtmDllVersion),
        row(u"ReadSN", s::ReadSN),
        row(u"Read1001", s::Read1001),
        row(u"ReadCardNo", s::ReadCardNo),
        marked(pinCheck, marked(Secret::params, row(u"VerifyANPin", s::VerifyANPin, P{1}))),
        row(u"GenRandom", s::GenRandom),
        marked(cardKey, row(u"TermAuth", s::TermAuth, P{1}, P{2})),
        marked(changesCard, marked(Secret::params, row(u"UnlockANPin", s::UnlockANPin))),
        marked(pinChange, marked(Secret::params, row(u"ResetANPIN", s::ResetANPIN, P{1}))),
        row(u"ConnectCard", s::ConnectCard),
        row(u"DisConnectCard", s::DisConnectCard),
        row(u"GetCardType", s::GetCardType),
        marked(changesCard, row(u"ClearCard", a::ClearCard)),
        marked(pinCheck, marked(Secret::params, row(u"VerifyPin", s::VerifyPin, P{1}))),
        marked(cardKey, row(u"GenerateTAC", s::GenerateTAC, P{1})),
        marked(cardKey, row(u"TWNCH1", s::TWNCH1, P{1}, P{2})),
        marked(cardKey, row(u"TWNCH2", a::TWNCH2, P{1}, P{2}, P{3})),
        marked(cardKey, row(u"TWNCH3", a::TWNCH3, P{1}, P{2}, P{3}, P{4}, P{5})),
        marked(cardKey, row(u"FISC1", s::FISC1, P{1}, P{2}, P{3}, P{4})),
        marked(cardKey, row(u"FISC2", s::FISC2, P{1}, P{2}, P{3}, P{4}, P{5})),
        row(u"GetSN", a::GetSN),
        row(u"Get1001", s::Get1001),
        row(u"GetRand", s::GetRand),
        row(u"GetTAC", s::GetTAC),
        row(u"GetCardNo", s::GetCardNo),
        row(u"GetErrorMsg", s::GetErrorMsg),
        row(u"GetAtmDllVersion", a::GetAtmDllVersion),
        row(u"GetCardReaderType", a::GetCardReaderType),
        row(u"SetCardReaderList", a::SetCardReaderList, P{1}),
        marked(cardKey, row(u"TWNCH2A", a::TWNCH2A, P{1}, P{2})),
    };
    return methods;
}

}  // namespace lumivane
