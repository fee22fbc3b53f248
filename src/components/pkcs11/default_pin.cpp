#include "components/pkcs11/default_pin.h"

#include <openssl/crypto.h>

namespace lumivane {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<DefaultPinBytes> DefaultPinBytes::decode(std::string_view hexDigits) {
    if (hexDigits.size() != 2 * size()) return std::nullopt;
    DefaultPinBytes pin;
    for (size_t i = 0; i < size(); ++i) {
        const int high = hexValue(hexDigits[2 * i]);
        const int low = hexValue(hexDigits[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        pin.bytes_[i] = static_cast<char>(high << 4 | low);
    }
    return pin;
}

DefaultPinBytes::~DefaultPinBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

}  // namespace lumivane
