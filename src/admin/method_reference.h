// The reference of every method a page can run (lumivane-admin methods): what a method takes
// and answers comes from the agent's own method tables (each row's shape and marks); what it
// means is prose, one entry per method name in method_descriptions.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sessions/method_table.h"
#include "sessions/module_kinds.h"

namespace lumivane::admin {

struct ParamMeaning {
    uint8_t position;
    const char* meaning;
};

// The prose of one method. `kinds` names the kinds it is written for, separated by blanks, or is
// empty for every kind that has no entry of its own.
struct MethodDescription {
    const char* kinds;
    const char* name;
    const char* sentence;
    std::vector<ParamMeaning> params;  // one per parameter the row reads
    // Which value means success; null: the kind's rule for the result form (see
    // defaultSuccess), "": nothing is stated.
    const char* success = nullptr;
};

std::span<const MethodDescription> methodDescriptions();

// What the reference says of a row besides its shape: its marks, read from the row by the
// readers of method_reference.cpp (one reader per mark).
struct RowFacts {
    std::u16string_view name;
    Secret secret = Secret::none;
    MethodShape shape;
    Effects effects;
};

template <class Target>
RowFacts factsOf(const BasicMethodRow<Target>& row) {
    return {row.name, row.secret, row.shape, row.effects};
}

enum class MethodGroup { common, serverAuthentication, kind };

struct MethodEntry {
    std::string name;
    std::vector<std::string> kinds;  // in the order of the kinds' list
    MethodGroup group = MethodGroup::kind;
    RowFacts facts;
    const MethodDescription* description = nullptr;
    std::string success;
};

struct MethodReference {
    std::vector<std::string> kinds;
    std::vector<MethodEntry> entries;
    // Each kind's rows in its table's order, as indices into `entries`.
    std::vector<std::pair<std::string, std::vector<size_t>>> tables;
    // Rows without prose, prose without a row, parameters without a meaning: each one line.
    std::vector<std::string> problems;
};

// Every row of every kind's table, of the common and of the server-authentication methods. A
// name in several kinds' tables is one entry when its rows agree (shape, marks, prose, success),
// else one entry per group of kinds that agree.
MethodReference buildMethodReference(ModuleKinds kinds, std::span<const MethodDescription> descriptions);

std::string referenceJson(const MethodReference& reference);
std::string referenceMarkdown(const MethodReference& reference);

}  // namespace lumivane::admin
