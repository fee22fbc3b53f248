// Command-line arguments of lumivane-admin: "--name value" options and positional arguments.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumivane::admin {

struct AdminArgs {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string option(const std::string& name) const {
        const auto it = options.find(name);
        return it == options.end() ? std::string{} : it->second;
    }
};

// Parses argv[first..]; every option takes a value and must be one of `known`, or is one of
// `flags`, which take none (options() gives them as empty). nullopt with the reason in `error`
// otherwise.
std::optional<AdminArgs> parseAdminArgs(int argc, char** argv, int first, const std::set<std::string>& known,
                                        std::string& error, const std::set<std::string>& flags = {});

}  // namespace lumivane::admin
