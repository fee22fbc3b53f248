// lumivane-admin: the tool of the people who ship and run the agent. It makes an installation's
// credentials, signs the component list and the component files, enciphers the
// server-authentication code for setting.ini, answers a challenge the way a server does, prints
// the reference of every method, and keeps the user's answers about sites.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "admin/admin_commands.h"
#include "admin/chromium_trust.h"
#include "admin/root_trust.h"

namespace {

using lumivane::admin::AdminArgs;

// One row of the command table. main matches `name` against the first argument, parses the rest
// with `options` and `flags`, and calls `run` only if that succeeds. Both sets hold names with
// their leading dashes, because the parser looks up the whole argument as typed.
struct Command {
    const char* name;
    // The returned number becomes the exit status of the process.
    int (*run)(const AdminArgs&);
    std::set<std::string> options;
    // Begins with the command's own name and has no final newline: the text is printed after
    // "usage: lumivane-admin " in one place and on its own in another, and both add the line ends.
    const char* usage;
    // Rows are filled in by position, so this member stays last: its default lets rows without
    // flags leave it out.
    std::set<std::string> flags = {};  // options without a value
};

// The order here is the order of the help text. main runs the first row whose name matches, so a
// name may occur once per build; untrust is written twice, but the platform condition keeps one of
// the two. A row says which options are accepted, not which are required: a command checks that
// itself, as trustChromium does for --folder. A new option has to be added to the row's set as
// well as to its usage text, or the parser refuses it before the command runs.
const Command kCommands[] = {
    {"make-credentials", lumivane::admin::makeCredentials, {},
     "make-credentials FOLDER\n"
     "    Makes the installation's credentials in FOLDER when they are missing: a local CA limited to\n"
     "    localhost and 127.0.0.1 (firefoxCaFile of FOLDER/install.ini), whose key is dropped once it has\n"
     "    signed the localhost certificate and key (localCertFile, localKeyFile); and sets settingKey,\n"
     "    defaultServerAuthCode and symCryptText of install.ini where they are empty. What is there stays.\n"
     "    For a per-user installation (perUserData=1) they are the user's own, in the user's folder."},
    {"sign-list", lumivane::admin::signList, {"--key", "--cert"},
     "sign-list --key MAKER_KEY.pem [--cert LOCAL_CERT] FOLDER [FILE...]\n"
     "    Writes FOLDER/Lumivane.ini listing FILE... (default: every *.dll of FOLDER, lumivane45 and,\n"
     "    where FOLDER has it, lumivane45-desktop.so)\n"
     "    with digests keyed by the localhost certificate (default: componentListBinding of\n"
     "    FOLDER/install.ini when set, else its localCertFile), sealed with the maker's RSA private key."},
    {"sign-component", lumivane::admin::signComponent, {"--key", "--cert", "--chain"},
     "sign-component --key SIGNER_KEY.pem --cert SIGNER_CERT.pem [--chain CA_CERTS.pem] FILE...\n"
     "    Appends a code signature to each FILE (replacing one it already has)."},
    {"encipher-auth-code", lumivane::admin::encipherAuthCode, {"--setting-key", "--folder"},
     "encipher-auth-code (--setting-key HEX64 | --folder FOLDER) [CODE]\n"
     "    Prints the TAG_ServerAuthCode value of setting.ini for CODE (read from standard input when\n"
     "    not given), enciphered with settingKey (given, or from FOLDER/install.ini)."},
    {"answer-challenge", lumivane::admin::answerChallenge, {"--code", "--folder"},
     "answer-challenge (--code CODE | --folder FOLDER) CHALLENGE\n"
     "    Prints what a server holding the code answers to CHALLENGE (the text of GetServerAuth or\n"
     "    GetServerCode): the upper-case hex HMAC-SHA256 of CHALLENGE keyed with the code. With\n"
     "    --folder the code is the installation's (setting.ini, else the install.ini default)."},
    {"trust-chromium", lumivane::admin::trustChromium, {"--folder", "--nssdb"},
     "trust-chromium --folder FOLDER [--nssdb DIR]\n"
     "    Makes Chromium trust the agent's https://localhost: imports the installation's CA (firefoxCaFile\n"
     "    of FOLDER/install.ini) with certutil into the user's NSS database (default ~/.pki/nssdb,\n"
     "    created when missing), trusted for TLS servers (\"C,,\")."},
    {"trust-windows", lumivane::admin::trustWindows, {"--folder"},
     "trust-windows --folder FOLDER\n"
     "    Windows: puts the installation's CA (firefoxCaFile of FOLDER/install.ini) into the current user's\n"
     "    Root store, which Edge, Chrome and Firefox trust. Windows asks the user first."},
#ifdef _WIN32
    {"untrust", lumivane::admin::untrust, {"--folder", "--nssdb"},
     "untrust --folder FOLDER [--nssdb DIR]\n"
     "    Takes the installation's CA out again: out of the current user's Root store (Windows), and out\n"
     "    of the user's Firefox profiles and the shared NSS database (default ~/.pki/nssdb) with certutil\n"
     "    (certutilPath of install.ini) where it is installed."},
#else
    {"status", lumivane::admin::status, {"--folder"},
     "status [--folder FOLDER]\n"
     "    Says whether the agent of the installation (default: the installed one) runs and on which port,\n"
     "    which component kinds a real library serves and which a test double, and whether Chromium and\n"
     "    each Firefox profile of this user trust the agent's CA. Exit status 0 when it runs, 3 when not."},
    {"untrust", lumivane::admin::untrust, {"--folder", "--nssdb"},
     "untrust [--folder FOLDER] [--nssdb DIR]\n"
     "    Takes the agent's CA out of every Firefox profile of this user and out of the user's NSS\n"
     "    database (default ~/.pki/nssdb, Chromium's), and the agent's certificate exceptions out of the\n"
     "    profiles' cert_override.txt. Run it before removing the agent: a running agent sets Firefox\n"
     "    up again at its next start."},
#endif
    {"methods", lumivane::admin::methods, {},
     "methods (--json | --markdown)\n"
     "    Prints the reference of every method a page can run, of every kind, the common and the\n"
     "    server-authentication methods: parameters, result form, what the code and the value mean, the\n"
     "    row's marks, and a sentence each. docs/methods.json and docs/methods.md are its output.",
     {"--json", "--markdown"}},
    {"sites", lumivane::admin::sites, {"--folder"},
     "sites list [--folder FOLDER] | sites (allow | deny | forget) ORIGIN\n"
     "    The sites this user has answered for, in sites.ini of the user's settings folder\n"
     "    (${XDG_CONFIG_HOME:-~/.config}/lumivane, %APPDATA%\\Lumivane on Windows): list prints each origin\n"
     "    with allow or deny (with --folder also the origins that FOLDER/install.ini approves, [Sites]\n"
     "    allowed=); allow and deny remember an answer, forget drops one, so that the agent asks again.\n"
     "    A running agent sees the change at its next command."},
};

// Prints the usage of every command in this build. The stream also decides the exit status: help
// that was asked for goes to stdout and gives 0, help shown because of a mistake goes to stderr
// and gives 2.
int usage(std::FILE* out) {
    std::fputs("usage: lumivane-admin COMMAND ...\n\n", out);
    for (const auto& command : kCommands) std::fprintf(out, "%s\n\n", command.usage);
    return out == stdout ? 0 : 2;
}

}  // namespace

// Picks the command by the first argument, parses what follows and passes on the command's status.
// Mistakes found here give 2, while fail() in a command gives 1, so a script can tell a bad
// command line from a command that reported a failure through fail().
int main(int argc, char** argv) {
    // Has to come before the comparisons below, which read argv[1].
    if (argc < 2) return usage(stderr);
    // Help is recognised only in first place. "sites --help" goes to the parser instead, which
    // refuses --help as an unknown option, so that the usage of sites is printed to stderr with
    // status 2.
    if (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) {
        return usage(stdout);
    }
    for (const auto& command : kCommands) {
        // The whole name must match, including case; abbreviations are not accepted.
        if (std::strcmp(argv[1], command.name) != 0) continue;
        std::string error;
        // Parsing starts at index 2, after the program and command names. For "sign-list --key
        // k.pem out a.dll" the command gets the option --key with the value k.pem, and the
        // positional arguments out and a.dll.
        const auto args = lumivane::admin::parseAdminArgs(argc, argv, 2, command.options, error, command.flags);
        if (!args) {
            // Shows the reason and this one command's usage, not the whole list.
            std::fprintf(stderr, "lumivane-admin %s: %s\nusage: lumivane-admin %s\n", command.name, error.c_str(),
                         command.usage);
            return 2;
        }
        return command.run(*args);
    }
    // Reached only when no row matched, since a matching row returns from inside the loop.
    std::fprintf(stderr, "lumivane-admin: unknown command %s\n", argv[1]);
    return usage(stderr);
}
