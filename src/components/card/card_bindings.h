// The bindings of the two IC-card libraries. Both call their exports through the generic caller,
// most of them with the status out-value (binding.callWithStatus); the CARD library's serial
// number is the one answer the binding itself changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "components/binding.h"
#include "components/card/card_exports.h"

namespace lumivane {

// VESKATM.dll.
class AtmBinding : public ComponentBinding {
public:
    using ComponentBinding::ComponentBinding;
};

// VESKCARD.dll.
class CardBinding : public ComponentBinding {
public:
    using ComponentBinding::ComponentBinding;

    // The component's serial number with only the ASCII letters and digits kept, in order.
    std::u16string GetSN(int32_t& status) const;
};

// Keeps the UTF-16 units "a" to "z", "A" to "Z" and "0" to "9", in order, and drops the rest.
std::u16string keepLettersAndDigits(std::u16string_view text);

}  // namespace lumivane
