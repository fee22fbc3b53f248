// The rows of the component method tables: an ExecMethod name and what it runs, the answers of
// rows that forward a command to a component export, and the lookup by name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "components/binding.h"
#include "components/command_arguments.h"
#include "sessions/component_module.h"

namespace lumivane {

// One row of a table. Context is what the rows of a table get beside the module and the
// command (the PKCS11 rows get the logger).
template <class Module, class... Context>
struct MethodRow {
    std::u16string_view name;
    std::function<MethodAnswer(const Module&, const ComponentCommand&, Context&...)> run;
};

// The export's number or text with `code`.
inline MethodAnswer exportAnswer(int32_t code, int32_t value) { return numberAnswer(code, value); }
inline MethodAnswer exportAnswer(int32_t code, const std::u16string& text) { return textAnswer(code, text); }

// A row whose module is not loaded calls nothing: (-1, -1) or (-1, empty text).
template <class Result>
MethodAnswer notLoadedAnswer() {
    if constexpr (std::is_same_v<Result, kinds::Text>) return textAnswer(-1, u"");
    else return numberAnswer(-1, -1);
}

// A row of type Row that calls `e` with arguments from `sources`. The code tells only whether
// the module is loaded (LoadedCode, 0 unless a table says otherwise); the component's outcome is
// its value, and a missing export answers -1 or an empty text.
template <class Row, int32_t LoadedCode = 0, class Result, class... Args, class... Sources>
Row forwardingRow(std::u16string_view name, const Export<Result(Args...)>& e, Sources... sources) {
    return {name, [&e, held = std::make_tuple(sources...)](const auto& m, const ComponentCommand& c, auto&...) {
                if (m.loaded != 1) return notLoadedAnswer<Result>();
                return exportAnswer(LoadedCode, callWithSources(m.binding, e, c, held));
            }};
}

template <class Row>
const Row* findMethodRow(const std::vector<Row>& rows, std::u16string_view name) {
    for (const Row& row : rows) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

}  // namespace lumivane
