// lumivane-admin sites: the user's answers about sites, without a desktop. The agent reads the
// same file (sites.ini in the user's settings folder) and sees a change at its next command.
#include <cstdio>
#include <string>

#include "admin/admin_commands.h"
#include "app/install_config.h"
#include "app/site_list.h"

namespace lumivane::admin {
namespace {

// Prints the installation's allowed origins first, when a folder is given, then the user's own
// entries. The two are not merged, so an origin found in both appears on two lines, told apart by
// the last word.
int list(SiteList& sites, const AdminArgs& args) {
    if (args.has("--folder")) {
        for (const std::string& origin : loadInstallConfig(args.option("--folder")).allowedSites) {
            std::printf("%s allow installation\n", origin.c_str());
        }
    }
    for (const SiteEntry& entry : sites.entries()) {
        std::printf("%s %s remembered\n", entry.origin.c_str(), std::string(standingName(entry.standing)).c_str());
    }
    return 0;
}

}  // namespace

int sites(const AdminArgs& args) {
    const std::vector<std::string>& words = args.positional;
    SiteList sites(SiteList::userFile());
    if (words.size() == 1 && words[0] == "list") return list(sites, args);
    // The folder only adds lines to list, so it is refused with the other actions, which change
    // nothing but the user's file.
    if (words.size() != 2 || args.has("--folder")) return fail("sites: give list [--folder FOLDER], or allow, deny or forget and an origin");
    const std::string& action = words[0];
    const std::string& origin = words[1];
    if (!isWellFormedOrigin(origin)) {
        return fail("sites: " + origin + " is not an origin such as https://bank.example or http://127.0.0.1:8000");
    }
    // This value stays as it is for forget, which has no branch of its own below, and is then what
    // set receives for the origin.
    SiteStanding standing = SiteStanding::unknown;
    if (action == "allow") {
        standing = SiteStanding::allowed;
    } else if (action == "deny") {
        standing = SiteStanding::denied;
    } else if (action != "forget") {
        return fail("sites: unknown action " + action + " (list, allow, deny or forget)");
    }
    // Forgetting an origin that has no answer is reported as an error, so a mistyped origin does
    // not look like a successful removal.
    if (action == "forget" && sites.standing(origin) == SiteStanding::unknown) {
        return fail("sites: " + origin + " is not in " + sites.path());
    }
    if (!sites.set(origin, standing)) return fail("sites: cannot write " + sites.path());
    return 0;
}

}  // namespace lumivane::admin
