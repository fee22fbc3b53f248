/*
 * Turns a command line into named options and positional arguments, checked against the sets its
 * caller accepts, and gives commands a shared way to report an error.
 */
#include "admin/admin_args.h"

#include <cstdio>

#include "admin/admin_commands.h"

namespace lumivane::admin {

std::optional<AdminArgs> parseAdminArgs(int argc, char** argv, int first, const std::set<std::string>& known,
                                        std::string& error, const std::set<std::string>& flags) {
    AdminArgs args;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            args.positional.push_back(arg);
            continue;
        }
        if (flags.count(arg)) {
            // Indexing creates the entry with an empty value, which is enough for has() to find
            // the flag.
            args.options[arg];
            continue;
        }
        if (!known.count(arg)) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return std::nullopt;
        }
        // The next argument is taken whatever it looks like: "--key --cert" stores "--cert" as the
        // value of --key. A repeated option keeps its last value.
        args.options[arg] = argv[++i];
    }
    return args;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "lumivane-admin: %s\n", message.c_str());
    return 1;
}

}  // namespace lumivane::admin
