#pragma once

#include <array>
#include <string>

namespace lumivane {

// A parsed DLLToken command: the method name, then Param1 to Param9, so that a method table
// reaches ParamN as element N. Absent parameters are empty.
struct ComponentCommand {
    std::array<std::u16string, 10> fields;

    const std::u16string& method() const { return fields[0]; }
    const std::u16string& param(size_t n) const { return fields.at(n); }
};

}  // namespace lumivane
