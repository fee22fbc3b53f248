// The answer forms of the command protocol: ASCII framing around decimal numbers and UTF-8
// text, nothing escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumivane {

// "||code||text||"; throws BadConversion for a text with an unpaired surrogate.
std::string FormatTextResult(int32_t code, std::u16string_view text);
// "||code||number||"
std::string FormatNumberResult(int32_t code, int32_t number);
// "||0||token||"
std::string FormatTokenResult(int32_t token);

// The value of a "||code||value||" answer; empty for text of another form.
std::string_view answerValue(std::string_view answer);

}  // namespace lumivane
