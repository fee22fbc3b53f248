/*
 * Builds the framed answers of the command protocol and takes the value back out of one.
 */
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

std::string_view answerValue(std::string_view answer) {
    if (answer.size() < 6 || answer.substr(0, 2) != "||") return {};
    const size_t end = answer.find("||", 2);
    // Room for both later separators keeps the length below from wrapping: "||0||12||" has end 3
    // and size 9, so 2 characters from position 5.
    if (end == std::string_view::npos || end + 4 > answer.size()) return {};
    return answer.substr(end + 2, answer.size() - end - 4);
}

}  // namespace lumivane
