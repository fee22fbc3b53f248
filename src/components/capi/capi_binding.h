// The certificate-store library VESKCapiATL.dll: every export through the generic caller
// (binding.call(capi_exports::Hash, text, 5)), plus the two operations that do more than
// forward.
#pragma once

#include <cstdint>
#include <string_view>

#include "components/binding.h"
#include "components/capi/capi_exports.h"

namespace lumivane {

// The component's answer when the signer order holds anything but digits.
inline constexpr int32_t kSignerOrderNotDigits = 5005;

class CapiBinding : public ComponentBinding {
public:
    using ComponentBinding::ComponentBinding;

    // Hands the order over as one 32-bit element per character, each "0" to "9". A missing
    // export gives -1 before anything else is looked at; an empty order or any other
    // character gives 5005 without a call.
    int32_t SelectSignerExOrder(std::u16string_view order) const;

    // Clears the component's own CAPI error code: the export always receives 0.
    int32_t SetCapiErrorCode() const;
};

}  // namespace lumivane
