// The CARD method table, in the table's order: P{n} is ParamN as text, N{n} ParamN as a number.
// The rows shared with the ATM table and the CARD rows up to GetErrorCode report the binding's
// status as their code; the rows after them do not (see card_rows.h).
#include <vector>

#include "components/card/card_modules.h"
#include "components/card/card_rows.h"

namespace lumivane {
namespace {

using namespace card_rows;
namespace s = card_shared_exports;
namespace k = card_exports;

constexpr StatusRow<CardModule> row;

// What the rows do with the card's keys and data: the transaction functions compute with the
// card's keys, the PIN rows check (and the reset and unlock rows change) the card's PINs.
constexpr Effects cardKey{.keys = KeyUse::signsOrDecrypts};
constexpr Effects changesCard{.keys = KeyUse::changesStore};
constexpr Effects pinCheck{.secretCheck = SecretCheck::failsUnlessZero};
constexpr Effects pinChange{.keys = KeyUse::changesStore, .secretCheck = SecretCheck::failsUnlessZero};
constexpr AlwaysFailedRow<CardModule> failed;
constexpr ForwardingRow<CardModule> forward;

// The serial number filtered by the binding, with its status.
MethodAnswer getSN(const CardModule& m, const ComponentCommand&) {
    if (m.loaded != 1) return textAnswer(-1, u"");
    int32_t status = -1;
    const std::u16string serial = m.binding.GetSN(status);
    return textAnswer(status, serial);
}

// ClearCard never reaches the CARD component: its answer is fixed, loaded or not, and it is no
// use of the module.
constexpr int32_t kClearCardRefused = 5004;
MethodAnswer clearCard(const CardModule&, const ComponentCommand&) {
    MethodAnswer refused = numberAnswer(0, kClearCardRefused);
    refused.refreshLastUse = false;
    return refused;
}

}  // namespace

std::span<const MethodRow> cardMethods() {
    static const std::vector<MethodRow> methods = {
        row(u"GetDllVersion", k::GetDllVersion),
        row(u"GetDLLVersion", k::GetDllVersion),
        row(u"ReadSN", s::ReadSN),
        row(u"Read1001", s::Read1001),
        row(u"ReadCardNo", s::ReadCardNo),
        marked(pinCheck, marked(Secret::params, row(u"VerifyANPin", s::VerifyANPin, P{1}))),
        row(u"GenRandom", s::GenRandom),
        marked(cardKey, row(u"TermAuth", s::TermAuth, P{1}, P{2})),
        marked(changesCard, marked(Secret::params, row(u"UnlockANPin", s::UnlockANPin))),
        marked(changesCard, marked(Secret::params, row(u"Unlock00CA", k::Unlock00CA))),
        marked(changesCard, marked(Secret::params, row(u"Unlock00C3", k::Unlock00C3))),
        marked(pinChange, marked(Secret::params, row(u"ResetANPIN", s::ResetANPIN, P{1}))),
        row(u"ConnectCard", s::ConnectCard),
        row(u"DisConnectCard", s::DisConnectCard),
        row(u"GetCardType", s::GetCardType),
        shaped(methodShape(ResultForm::number, AnswerCode::always0), moduleRow<const CardModule>(u"ClearCard", clearCard)),
        marked(pinCheck, marked(Secret::params, row(u"VerifyPin", s::VerifyPin, P{1}))),
        marked(cardKey, row(u"GenerateTAC", s::GenerateTAC, P{1})),
        marked(cardKey, row(u"TWNCH1", s::TWNCH1, P{1}, P{2})),
        marked(cardKey, row(u"TWNCH2", k::TWNCH2, P{1}, P{2})),
        marked(cardKey, row(u"TWNCH3", k::TWNCH3, P{1}, P{2}, P{3}, P{4})),
        marked(cardKey, row(u"FISC1", s::FISC1, P{1}, P{2}, P{3}, P{4})),
        marked(cardKey, row(u"FISC2", s::FISC2, P{1}, P{2}, P{3}, P{4}, P{5})),
        shaped(methodShape(ResultForm::text, AnswerCode::whenCalled), moduleRow<const CardModule>(u"GetSN", getSN)),
        row(u"Get1001", s::Get1001),
        row(u"GetRand", s::GetRand),
        row(u"GetTAC", s::GetTAC),
        row(u"GetCardNo", s::GetCardNo),
        row(u"GetErrorMsg", s::GetErrorMsg),
        row(u"GetErrorCode", k::GetErrorCode),
        marked(changesCard, failed(u"WriteCertMAC", k::WriteCertMAC, P{1})),
        failed(u"ReadBinary", k::ReadBinary),
        failed(u"ReadPKMAC", k::ReadPKMAC),
        marked(changesCard, failed(u"MoveCert", k::MoveCert, P{1}, P{2})),
        failed(u"ReadEF1001", k::ReadEF1001, N{1}),
        // The code is 0 whenever the module is loaded, a missing export included (value -1).
        marked(pinChange, marked(Secret::params, forward(u"ChangeANPin", k::ChangeANPin, P{1}, P{2}))),
        marked(changesCard, failed(u"WriteEF8000", k::WriteEF8000, P{1})),
        marked(changesCard, failed(u"WriteEF1001", k::WriteEF1001, N{1}, P{2})),
        failed(u"Read8000", k::Read8000, N{1}, P{2}),
        failed(u"Check", k::Check),
        marked(pinChange, marked(Secret::params, failed(u"ResetPIN", k::ResetPIN, P{1}))),
        marked(pinCheck, marked(Secret::params, failed(u"VerrifyPIN", k::VerrifyPIN, P{1}))),
        marked(pinChange, marked(Secret::params, failed(u"UnlockKey", k::UnlockKey, P{1}))),
        failed(u"GetCardStatus", k::GetCardStatus),
    };
    return methods;
}

}  // namespace lumivane
