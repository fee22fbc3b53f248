// The row that forwards a command to a component export, for the method tables of the kinds
// served by a component library.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "components/binding.h"
#include "components/command_arguments.h"
#include "sessions/method_table.h"

namespace lumivane {

// The export's number or text with `code`.
inline MethodAnswer exportAnswer(int32_t code, int32_t value) { return numberAnswer(code, value); }
inline MethodAnswer exportAnswer(int32_t code, const std::u16string& text) { return textAnswer(code, text); }

// A row whose module is not loaded calls nothing: (-1, -1) or (-1, empty text).
template <class Result>
MethodAnswer notLoadedAnswer() {
    if constexpr (std::is_same_v<Result, kinds::Text>) return textAnswer(-1, u"");
    else return numberAnswer(-1, -1);
}

template <class Result>
constexpr AnswerForm answerFormOf() {
    return std::is_same_v<Result, kinds::Text> ? AnswerForm::text : AnswerForm::number;
}

// Makes the rows of a table whose sessions hold a Module: forward(name, export, sources...) calls
// the export with arguments from `sources`. The code tells only whether the module is loaded
// (LoadedCode, 0 unless a table says otherwise); the component's outcome is its value, and a
// missing export answers -1 or an empty text. A table names one: constexpr ForwardingRow<M> forward;
template <class Module, int32_t LoadedCode = 0>
struct ForwardingRow {
    template <class Result, class... Args, class... Sources>
    MethodRow operator()(std::u16string_view name, const Export<Result(Args...)>& e, Sources... sources) const {
        return answering(answerFormOf<Result>(),
                         moduleRow<const Module>(name, [&e, held = std::make_tuple(sources...)](
                                                           const Module& m, const ComponentCommand& c) {
                             if (m.loaded != 1) return notLoadedAnswer<Result>();
                             return exportAnswer(LoadedCode, callWithSources(m.binding, e, c, held));
                         }));
    }
};

}  // namespace lumivane
