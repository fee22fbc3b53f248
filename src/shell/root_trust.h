// The installation's CA in the current user's Root store on Windows, at each start of the agent
// (as the Firefox set-up runs at each start, so an entry the user removed comes back). Edge and
// Chrome trust that store, and Firefox imports third-party roots from it.
#pragma once

#include <string>

namespace lumivane {

class AppLogger;

// The CA file (PEM or DER) into the store; what happened is logged, a failure included (the
// agent serves on). Does nothing on other systems.
void trustInUserRootStore(const std::string& caFile, AppLogger& logger);

}  // namespace lumivane
