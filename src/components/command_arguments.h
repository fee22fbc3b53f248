// Turning command parameters into export arguments, as data: a method row names its export
// and one argument source per argument, e.g. (TextParam{1}, NumberParam{2}, Constant{2048}).
// The sources are checked against the export's declared argument kinds when the row is built.
// Every source also names the parameters it reads (describe), for the row's shape.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "components/binding.h"
#include "sessions/component_command.h"
#include "sessions/method_table.h"

namespace lumivane {

// ParamN passed as its UTF-16 text (an empty or absent parameter as an empty text).
struct TextParam {
    size_t n;
    std::u16string operator()(const ComponentCommand& c) const { return c.param(n); }
    void describe(std::vector<ParamUse>& uses) const { uses.push_back(textParam(static_cast<uint8_t>(n))); }
};

// ParamN read as a decimal number the way wcstol reads base 10; empty gives 0.
struct NumberParam {
    size_t n;
    int32_t operator()(const ComponentCommand& c) const;
    void describe(std::vector<ParamUse>& uses) const { uses.push_back(numberParam(static_cast<uint8_t>(n))); }
};

// A fixed number, whatever the command holds.
struct Constant {
    int32_t value;
    int32_t operator()(const ComponentCommand&) const { return value; }
    void describe(std::vector<ParamUse>&) const {}
};

namespace detail {
inline kinds::Text asArgument(const std::u16string& text) { return text.c_str(); }
inline kinds::Number asArgument(int32_t number) { return number; }
}  // namespace detail

// What a row with these sources takes and answers: every source names the parameters it reads
// (describe), the export's result kind is the result form.
template <class Result, class... Sources>
MethodShape shapeOfSources(AnswerCode code, const Sources&... sources) {
    std::vector<ParamUse> uses;
    (sources.describe(uses), ...);
    return methodShape(std::is_same_v<Result, kinds::Text> ? ResultForm::text : ResultForm::number, code,
                       std::move(uses));
}

// Evaluates the sources against the command (texts are held for the length of the call) and
// calls the export through the binding.
template <class Result, class... Args, class... Sources>
Answer<Result> callWithCommand(const ComponentBinding& binding, const Export<Result(Args...)>& e,
                               const ComponentCommand& command, const Sources&... sources) {
    static_assert(sizeof...(Args) == sizeof...(Sources), "one source per export argument");
    auto values = std::make_tuple(sources(command)...);
    return std::apply([&](const auto&... value) { return binding.call(e, detail::asArgument(value)...); },
                      values);
}

// The same through the status variant of the card libraries.
template <class Result, class... Args, class... Sources>
Answer<Result> callWithCommandAndStatus(const ComponentBinding& binding, const Export<Result(Args...)>& e,
                                        int32_t& status, const ComponentCommand& command,
                                        const Sources&... sources) {
    static_assert(sizeof...(Args) == sizeof...(Sources), "one source per export argument");
    auto values = std::make_tuple(sources(command)...);
    return std::apply(
        [&](const auto&... value) { return binding.callWithStatus(e, status, detail::asArgument(value)...); },
        values);
}

// Method rows keep their sources in a tuple made with std::make_tuple. (A lambda that captured
// the source pack itself was built by GCC 12 with the sources of an earlier row of the same
// shape: ChangePfxPasswdEx received Param5 where its row names Param6.)
template <class Result, class... Args, class... Sources>
Answer<Result> callWithSources(const ComponentBinding& binding, const Export<Result(Args...)>& e,
                               const ComponentCommand& command, const std::tuple<Sources...>& sources) {
    return std::apply([&](const Sources&... s) { return callWithCommand(binding, e, command, s...); }, sources);
}

template <class Result, class... Args, class... Sources>
Answer<Result> callWithSourcesAndStatus(const ComponentBinding& binding, const Export<Result(Args...)>& e,
                                        int32_t& status, const ComponentCommand& command,
                                        const std::tuple<Sources...>& sources) {
    return std::apply(
        [&](const Sources&... s) { return callWithCommandAndStatus(binding, e, status, command, s...); }, sources);
}

}  // namespace lumivane
