#include "components/pkcs11/default_pin.h"

#include <openssl/crypto.h>

#include "common/hex.h"

namespace lumivane {

std::optional<DefaultPinBytes> DefaultPinBytes::decode(std::string_view hexDigits) {
    if (hexDigits.size() != 2 * size()) return std::nullopt;
    // Decoded in place rather than through hexDecode, so that no copy of the PIN is left unwiped.
    DefaultPinBytes pin;
    for (size_t i = 0; i < size(); ++i) {
        const int high = hexDigitValue(hexDigits[2 * i]);
        const int low = hexDigitValue(hexDigits[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        pin.bytes_[i] = static_cast<char>(high << 4 | low);
    }
    return pin;
}

DefaultPinBytes::~DefaultPinBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

}  // namespace lumivane
