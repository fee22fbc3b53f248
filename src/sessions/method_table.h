// The rows of every method table (the kinds' own, the common methods, server authentication):
// an ExecMethod name, what it runs and what of it the traffic log must not show; and the one
// runner that finds a row by name and runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sessions/component_command.h"
#include "sessions/component_module.h"

namespace lumivane {

struct MethodContext;

// What the traffic log shows only as "***" and a length: the parameters of a method that takes
// PINs, passwords or server responses, the answer of one that returns secrets, or both.
enum class Secret : uint8_t { none = 0, params = 1, answer = 2, paramsAndAnswer = 3 };

constexpr Secret operator|(Secret a, Secret b) {
    return static_cast<Secret>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool hidesParams(Secret s) { return (static_cast<uint8_t>(s) & 1) != 0; }
constexpr bool hidesAnswer(Secret s) { return (static_cast<uint8_t>(s) & 2) != 0; }

// What a row takes and answers, as the method reference (lumivane-admin methods) describes it.
// The row builders fill it from what the row itself is made of (a forwarding row from its
// argument sources and its export's result kind), so nothing is listed twice.
enum class ParamKind : uint8_t { text, number };
struct ParamUse {
    uint8_t position = 0;  // N of ParamN
    ParamKind kind = ParamKind::text;
    bool operator==(const ParamUse&) const = default;
};
enum class ResultForm : uint8_t { number, text };
// What the answer's code says.
enum class AnswerCode : uint8_t {
    always0,       // 0 whatever happened: the value tells
    whenLoaded,    // 0 when the component library is loaded, else -1
    whenCalled,    // 0 when the library is loaded and has the export, else -1
    alwaysMinus1,  // -1 whatever happened: the value tells
};
struct MethodShape {
    std::vector<ParamUse> params;  // by position, each once
    ResultForm result = ResultForm::number;
    AnswerCode code = AnswerCode::always0;
    bool operator==(const MethodShape&) const = default;
};

constexpr ParamUse textParam(uint8_t n) { return {n, ParamKind::text}; }
constexpr ParamUse numberParam(uint8_t n) { return {n, ParamKind::number}; }

// A shape; `params` in any order, one position named several times counts once.
MethodShape methodShape(ResultForm result, AnswerCode code, std::vector<ParamUse> params = {});

// One row. Target is what the table's rows work on: the session's module for the kinds' tables
// and the common methods, the session itself for server authentication.
template <class Target>
struct BasicMethodRow {
    std::u16string_view name;
    std::function<MethodAnswer(Target&, const ComponentCommand&, MethodContext&)> run;
    Secret secret = Secret::none;
    MethodShape shape = {};
};

using MethodRow = BasicMethodRow<ComponentModule>;

// `row` with the secret mark `secret`.
template <class Row>
Row marked(Secret secret, Row row) {
    row.secret = secret;
    return row;
}

// `row` with the shape `shape`, for rows whose run is written by hand.
template <class Row>
Row shaped(MethodShape shape, Row row) {
    row.shape = std::move(shape);
    return row;
}

// A row of a kind whose sessions all hold a Module: `run` gets the module as such, and the
// method context when it takes one.
template <class Module, class Run>
MethodRow moduleRow(std::u16string_view name, Run run) {
    return {name, [run](ComponentModule& module, const ComponentCommand& command, MethodContext& context) {
                Module& own = static_cast<Module&>(module);
                if constexpr (std::is_invocable_v<Run, Module&, const ComponentCommand&, MethodContext&>) {
                    return run(own, command, context);
                } else {
                    return run(own, command);
                }
            }};
}

// A kind's function on its own module as the function on any module that ModuleKind holds.
template <class Module, auto function>
inline constexpr auto onModule = [](ComponentModule& module, auto... args) {
    return function(static_cast<Module&>(module), args...);
};

// The rows of `first` followed by `more`: a table that begins with rows shared with others.
template <class Row>
std::vector<Row> joinRows(std::vector<Row> first, std::initializer_list<Row> more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

template <class Rows>
auto findMethodRow(const Rows& rows, std::u16string_view name) -> decltype(&*std::begin(rows)) {
    for (const auto& row : rows) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// The answer of the row named by the command's method; nullopt when the table has none.
template <class Target>
std::optional<MethodAnswer> runMethodRow(std::span<const BasicMethodRow<Target>> rows, std::type_identity_t<Target>& target,
                                         const ComponentCommand& command, MethodContext& context) {
    const BasicMethodRow<Target>* row = findMethodRow(rows, command.method());
    if (!row) return std::nullopt;
    return row->run(target, command, context);
}

}  // namespace lumivane
