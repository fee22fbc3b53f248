// Answers of the method rows that forward a command to a component export.
#pragma once

#include <string>
#include <type_traits>

#include "components/binding.h"
#include "sessions/component_module.h"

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

}  // namespace lumivane
