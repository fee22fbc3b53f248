// The commands of lumivane-admin. Each takes its parsed arguments and returns the exit status;
// results go to standard output, problems to standard error.
#pragma once

#include "admin/admin_args.h"

namespace lumivane::admin {

int signList(const AdminArgs& args);
int signComponent(const AdminArgs& args);
int encipherAuthCode(const AdminArgs& args);
int answerChallenge(const AdminArgs& args);
int makeCredentials(const AdminArgs& args);
int methods(const AdminArgs& args);
int sites(const AdminArgs& args);
// The browsers' trust taken back (untrust.cpp on Linux, root_trust.cpp on Windows) and the state
// of an installed agent (status.cpp, Linux).
int untrust(const AdminArgs& args);
int status(const AdminArgs& args);

// Writes "lumivane-admin: <message>" to standard error and returns 1.
int fail(const std::string& message);

}  // namespace lumivane::admin
