/*
 * Answers the options that only print a text. The argc/argv form drops the program's name and
 * passes the rest to the other form. A returned text is for the caller to print before it ends;
 * nullopt lets the start go on.
 */
#include "shell/info_options.h"

#include <algorithm>

namespace lumivane {
namespace {

constexpr std::string_view kHelp =
    "usage: lumivane45 [NOTRAY]\n"
    "Runs the Lumivane agent for this user: it serves https://localhost on the first free one of three\n"
    "ports (46100, 46101, 46102 unless setting.ini names another first port) so that web pages can use\n"
    "the security components of its folder, with a tray icon in a desktop session. One copy runs per\n"
    "logon session; a second start ends at once.\n"
    "\n"
    "  NOTRAY     (any letter case, anywhere on the command line) runs without a window or tray icon\n"
    "  --help     prints this text and ends\n"
    "  --version  prints the version and ends\n";

}  // namespace

std::optional<std::string> infoOptionText(const std::vector<std::string_view>& arguments) {
    // Matches a whole argument, letter case included: "--HELP" or "--help=x" gives nullopt.
    const auto given = [&](std::string_view option) {
        return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
    };
    if (given("--help") || given("-h")) return std::string(kHelp);
    // LUMIVANE_VERSION must be a string literal, since it is joined to its neighbours at compile
    // time.
    if (given("--version")) return std::string("lumivane45 " LUMIVANE_VERSION "\n");
    return std::nullopt;
}

std::optional<std::string> infoOptionText(int argc, char** argv) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return infoOptionText(arguments);
}

}  // namespace lumivane
