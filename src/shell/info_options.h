// --help and --version: the agent prints what it is and ends, before it takes its lock or
// starts anything. NOTRAY is no such option and keeps its meaning (headless_agent.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

// The text to print when one of `arguments` (the command line after the program's name) is
// exactly --help, -h or --version (--help wins); nullopt: start the agent.
std::optional<std::string> infoOptionText(const std::vector<std::string_view>& arguments);
std::optional<std::string> infoOptionText(int argc, char** argv);

}  // namespace lumivane
