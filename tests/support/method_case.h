// One row of a method-table test: a method called with its parameters, the answer a page gets,
// the calls that reach the component library (as its call log shows them), and whether the
// answer counts as a use of the module. The PKCS11, ATM, CARD and CAPI tables are lists of it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace lumivane::test {

struct MethodCase {
    std::string method;
    std::vector<std::string> params;
    std::string answer;
    std::vector<std::string> calls;
    // Whether the answer counts as a use of the module (its last-use tick is set).
    bool refreshes = true;
};

// The method and its parameters, for the trace of a failing case.
inline std::string describe(const MethodCase& c) {
    std::string text = c.method + "(";
    for (const std::string& p : c.params) text += "\"" + p + "\" ";
    return text + ")";
}

inline void PrintTo(const MethodCase& c, std::ostream* os) { *os << describe(c); }

}  // namespace lumivane::test
