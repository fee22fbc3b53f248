/*
 * Adds the two certificate-store calls that need their arguments prepared: one turns a digit text
 * into an array, the other fixes its argument.
 */
#include "components/capi/capi_binding.h"

#include <vector>

namespace lumivane {

int32_t CapiBinding::SelectSignerExOrder(std::u16string_view order) const {
    const auto entry = find(capi_exports::SelectSignerExOrder);
    if (!entry) return -1;
    if (order.empty()) return kSignerOrderNotDigits;
    std::vector<int32_t> digits;
    digits.reserve(order.size());
    for (const char16_t c : order) {
        if (c < u'0' || c > u'9') return kSignerOrderNotDigits;
        digits.push_back(c - u'0');
    }
    // "213" arrives as {2, 1, 3}; the vector must outlive the call.
    return entry(digits.data());
}

int32_t CapiBinding::SetCapiErrorCode() const { return call(capi_exports::SetCapiErrorCode, 0); }

}  // namespace lumivane
