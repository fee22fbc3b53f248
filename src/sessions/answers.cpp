#include "sessions/answers.h"

#include "common/text.h"

namespace lumivane {

std::string FormatTextResult(int32_t code, std::u16string_view text) {
    return "||" + std::to_string(code) + "||" + utf16ToUtf8(text) + "||";
}

std::string FormatNumberResult(int32_t code, int32_t number) {
    return "||" + std::to_string(code) + "||" + std::to_string(number) + "||";
}

std::string FormatTokenResult(int32_t token) { return "||0||" + std::to_string(token) + "||"; }

}  // namespace lumivane
