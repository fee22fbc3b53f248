/*
 * Turns a command parameter's text into a number; empty text gives 0 without reaching readDecimal.
 */
#include "components/command_arguments.h"

#include "common/numbers.h"

namespace lumivane {

int32_t NumberParam::operator()(const ComponentCommand& c) const {
    const std::u16string& text = c.param(n);
    return text.empty() ? 0 : readDecimal(std::u16string_view(text));
}

}  // namespace lumivane
