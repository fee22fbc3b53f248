// The token's default PIN as Login2 takes it: 16 hexadecimal digits of the installation read two
// at a time into 8 bytes, handed over NUL-terminated. The bytes are wiped when they go.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace lumivane {

class DefaultPinBytes {
public:
    // nullopt unless `hexDigits` is exactly 16 hexadecimal digits (either letter case).
    static std::optional<DefaultPinBytes> decode(std::string_view hexDigits);

    DefaultPinBytes(const DefaultPinBytes& other) = default;
    DefaultPinBytes& operator=(const DefaultPinBytes& other) = default;
    ~DefaultPinBytes();

    // The 8 bytes and a final NUL.
    const char* c_str() const { return bytes_.data(); }
    static constexpr size_t size() { return 8; }

private:
    DefaultPinBytes() = default;
    std::array<char, 9> bytes_{};
};

}  // namespace lumivane
