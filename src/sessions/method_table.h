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

// What a row does with the user's keys and files. File marks are bit sets of parameter
// positions (bit n: ParamN, see fileParam); every mark at zero is a row that touches neither.
// The agent checks the marked paths before the row runs (sessions/file_rules.h), whatever the
// component behind the row does with them.
enum class KeyUse : uint8_t {
    none = 0,
    signsOrDecrypts = 1,  // signs or opens data with a private key of the user's
    exportsKey = 2,       // hands a private key out: into a file or the answer
    changesStore = 4,     // imports, deletes, makes keys or certificate requests, changes a PIN
    deletes = 8,          // deletes a certificate or key (marked beside changesStore)
};

constexpr KeyUse operator|(KeyUse a, KeyUse b) {
    return static_cast<KeyUse>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool has(KeyUse set, KeyUse use) { return (static_cast<uint8_t>(set) & static_cast<uint8_t>(use)) != 0; }

// A row that checks a PIN or a password that the page sent, and which of its answers says the
// check failed: every value other than the number 0 (also as text, "0"), or an empty text.
enum class SecretCheck : uint8_t { none = 0, failsUnlessZero = 1, failsWhenEmpty = 2 };

constexpr uint16_t fileParam(unsigned n) { return static_cast<uint16_t>(1u << n); }

struct Effects {
    uint16_t reads = 0;       // reads the file that ParamN names
    uint16_t writes = 0;      // makes or replaces the file that ParamN names
    uint16_t writesInto = 0;  // writes a file of the component's naming into the folder ParamN names
    uint16_t namesFile = 0;   // ParamN is the plain name of a file that a later call writes
    // When not 0: a relative path above is taken inside the folder of Param<folder>, when that
    // is given. A folder parameter (this one and writesInto) holding the documents marker stands
    // for the documents folder (folderArgument).
    uint8_t folder = 0;
    KeyUse keys = KeyUse::none;
    SecretCheck secretCheck = SecretCheck::none;
    // Logs the session in to its token: a success answers 0.
    bool logsIn = false;

    bool touchesFiles() const { return (reads | writes | writesInto | namesFile) != 0; }
    bool operator==(const Effects&) const = default;
};

// One row. Target is what the table's rows work on: the session's module for the kinds' tables
// and the common methods, the session itself for server authentication.
template <class Target>
struct BasicMethodRow {
    std::u16string_view name;
    std::function<MethodAnswer(Target&, const ComponentCommand&, MethodContext&)> run;
    Secret secret = Secret::none;
    MethodShape shape = {};
    Effects effects{};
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

// `row` with the effects mark `effects`.
template <class Row>
Row marked(Effects effects, Row row) {
    row.effects = effects;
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
