// The agent's CA in NSS databases of the user, through certutil run to its end: Chromium's shared
// database (~/.pki/nssdb, which Chromium and Chrome on Linux read extra trust anchors from) and
// the databases of Firefox profiles. Used at a per-user installation's first start, and by
// lumivane-admin's trust-chromium, untrust and status.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lumivane {

// The user's shared NSS database: ~/.pki/nssdb.
std::string chromiumDatabase();

// Imports `caFile` into `database` (created empty, without a password, when it holds no
// cert9.db yet) as the agent's CA (kFirefoxCaNickname), trusted for TLS servers ("C,,").
// `report` gets "created the NSS database DIR" when it made one. False with `error` when a step
// fails; certutil's standard input is /dev/null, so a database with a password fails rather than
// asks.
bool trustCaInDatabase(const std::string& certutil, const std::string& database, const std::string& caFile,
                       const std::function<void(const std::string&)>& report, std::string& error);

// Removes every certificate of the agent's nickname from `database`; how many were removed
// (0 also when the database is missing or cannot be opened).
int removeCaFromDatabase(const std::string& certutil, const std::string& database);

// Whether `database` holds, under the agent's nickname, the certificate of `caPem` (a PEM file's
// text), with trust for TLS servers.
bool databaseTrustsCa(const std::string& certutil, const std::string& database, const std::string& caPem);

// The Firefox profile folders of the user (every root of firefoxProfileRoots).
std::vector<std::string> firefoxProfileFolders();

}  // namespace lumivane
