/*
 * Answers the methods that are the same for every kind, from two tables of rows that pair a name
 * with a handler, a secrecy mark and a result shape. The server-authentication handlers take a
 * SessionCall, since they work on the session's authState and may tell its component the outcome;
 * the common ones take the module. A page obtains a challenge first and sends its response later,
 * and authState carries what links the two calls. The tables are built on first use and live until
 * the program ends.
 */
#include "sessions/session_methods.h"

#include <vector>

#include "common/text.h"
#include "sessions/module_kinds.h"
#include "app/settings.h"

namespace lumivane {
namespace {

// The frame's own answers: none of them is a use of the module.
MethodAnswer frameAnswer(std::string text) { return {std::move(text), false}; }

// Issues the challenge from the session's own authState and the settings' serverAuthCode;
// verifyServerResponse later checks against the same two.
MethodAnswer challenge(SessionCall& call, MethodContext& context) {
    return frameAnswer(FormatTextResult(0, utf8ToUtf16(call.session.authState.issueChallenge(context.settings.serverAuthCode))));
}

// The outcome goes to the component too, when its kind takes it and the module is loaded.
void report(SessionCall& call, ServerAuthReport what, int32_t code) {
    // The session must have a module here: it is dereferenced before anything is tested.
    ComponentModule& module = *call.session.module;
    // The kind is tested before its callback, as either may be absent. The page's answer is the
    // same whether or not the component was told.
    if (module.loaded == 1 && call.kind && call.kind->reportServerAuth) call.kind->reportServerAuth(module, what, code);
}

MethodAnswer getServerAuth(SessionCall& call, const ComponentCommand&, MethodContext& context) {
    // A kind with this flag gets the number 0 and authState is left untouched. A null kind falls
    // through to the challenge, and GetServerCode issues one without looking at the flag.
    if (call.kind && call.kind->serverAuthWithoutChallenge) return frameAnswer(FormatNumberResult(0, 0));
    return challenge(call, context);
}

MethodAnswer getServerCode(SessionCall& call, const ComponentCommand&, MethodContext& context) {
    return challenge(call, context);
}

MethodAnswer verifyServerResponse(SessionCall& call, const ComponentCommand& command, MethodContext& context) {
    // param(1) is the same index that this row's shape in serverAuthMethods declares as text;
    // change both together.
    const int32_t result =
        call.session.authState.verifyServerResponse(context.settings.serverAuthCode, utf16ToUtf8(command.param(1)));
    report(call, ServerAuthReport::verifyServerResponse, result);
    // The outcome travels as the second value while the first stays 0, so a failed check still
    // answers with code 0, as the row's AnswerCode::always0 promises.
    return frameAnswer(FormatNumberResult(0, result));
}

MethodAnswer genAuthenCode(SessionCall&, const ComponentCommand&, MethodContext&) {
    // Generates nothing and leaves authState alone; the constant tells the page so.
    return frameAnswer(FormatNumberResult(0, kAuthNoCodeGenerated));
}

MethodAnswer getAuthenCodeData(SessionCall& call, const ComponentCommand&, MethodContext&) {
    return frameAnswer(FormatTextResult(0, call.session.authState.authenCodeText()));
}

MethodAnswer checkAuthenResponse(SessionCall& call, const ComponentCommand& command, MethodContext&) {
    // Unlike verifyServerResponse, this check takes no code from the settings: authState and the
    // page's text decide it.
    const int32_t result = call.session.authState.checkAuthenResponse(utf16ToUtf8(command.param(1)));
    report(call, ServerAuthReport::checkAuthenResponse, result);
    return frameAnswer(FormatNumberResult(0, result));
}

MethodAnswer getAuthenState(SessionCall&, const ComponentCommand&, MethodContext&) {
    return frameAnswer(FormatNumberResult(0, 0));
}

MethodAnswer finalizeAgent(ComponentModule&, const ComponentCommand&, MethodContext&) {
    // A fixed -1 for both values, matching alwaysMinus1 in the row. The module is not touched, so
    // the session stays open.
    return numberAnswer(-1, -1);
}

}  // namespace

std::span<const SessionMethodRow> serverAuthMethods() {
    // Each shape must agree with what its handler formats: number for FormatNumberResult, text for
    // FormatTextResult, and always0 for a first value of 0.
    const MethodShape number = methodShape(ResultForm::number, AnswerCode::always0);
    const MethodShape numberOfText = methodShape(ResultForm::number, AnswerCode::always0, {textParam(1)});
    const MethodShape text = methodShape(ResultForm::text, AnswerCode::always0);
    // GetServerAuth answers a text, or the number 0 on a kind that issues no challenge.
    static const std::vector<SessionMethodRow> rows = {
        {u"GetServerAuth", getServerAuth, Secret::none, text},
        {u"GetServerCode", getServerCode, Secret::none, text},
        {u"VerifyServerResponse", verifyServerResponse, Secret::params, numberOfText},
        {u"GenAuthenCode", genAuthenCode, Secret::none, number},
        {u"GetAuthenCodeData", getAuthenCodeData, Secret::none, text},
        {u"CheckAuthenResponse", checkAuthenResponse, Secret::params, numberOfText},
        {u"GetAuthenState", getAuthenState, Secret::none, number},
    };
    // The span points into the static vector, so it stays valid for callers only as long as the
    // rows are never changed after they are built.
    return rows;
}

std::span<const MethodRow> commonMethods() {
    static const std::vector<MethodRow> rows = {
        productVersionRow(u"GetAgentVersion"),
        productVersionRow(u"GetVersion"),
        {u"finalizeAgent", finalizeAgent, Secret::none, methodShape(ResultForm::number, AnswerCode::alwaysMinus1)},
    };
    return rows;
}

MethodRow productVersionRow(std::u16string_view name) {
    // The lambda captures nothing and reads the version from the context at each call, so a row
    // built once still answers with the settings of the current request.
    return {name, [](ComponentModule&, const ComponentCommand&, MethodContext& context) {
                return frameAnswer(FormatTextResult(0, widenBytes(context.settings.productVersion)));
            },
            Secret::none, methodShape(ResultForm::text, AnswerCode::always0)};
}

}  // namespace lumivane
