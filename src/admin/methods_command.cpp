// lumivane-admin methods: the reference of every method, from the agent's own tables.
#include <cstdio>

#include "admin/admin_commands.h"
#include "admin/method_reference.h"
#include "shell/module_registry.h"

namespace lumivane::admin {

// Builds the whole reference first and prints it only when the method tables and the prose fit
// together, so a mismatch leaves standard output empty.
int methods(const AdminArgs& args) {
    const bool json = args.has("--json");
    // Equal answers mean that both formats were asked for or neither was: with both flags the test
    // is true == true, and the command refuses.
    if (json == args.has("--markdown") || !args.positional.empty()) {
        return fail("methods: give --json or --markdown");
    }
    const MethodReference reference = buildMethodReference(moduleKinds(), methodDescriptions());
    if (!reference.problems.empty()) {
        for (const std::string& problem : reference.problems) std::fprintf(stderr, "lumivane-admin methods: %s\n", problem.c_str());
        return fail("methods: the descriptions in src/admin/method_descriptions.cpp do not fit the method tables (" +
                    std::to_string(reference.problems.size()) + " problems above)");
    }
    const std::string text = json ? referenceJson(reference) : referenceMarkdown(reference);
    // A short write counts as failure, so a partly written reference does not end with exit code
    // 0.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}

}  // namespace lumivane::admin
