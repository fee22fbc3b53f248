/*
 * Strips a card serial down to ASCII letters and digits, so "AB-12 3" becomes "AB123", while the
 * call's status reaches the caller unfiltered.
 */
#include "components/card/card_bindings.h"

namespace lumivane {

std::u16string CardBinding::GetSN(int32_t& status) const {
    return keepLettersAndDigits(callWithStatus(card_exports::GetSN, status));
}

std::u16string keepLettersAndDigits(std::u16string_view text) {
    std::u16string kept;
    for (const char16_t c : text) {
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) kept += c;
    }
    return kept;
}

}  // namespace lumivane
