// lumivane-admin status: what a user (or the packaging test) wants to know about the agent of an
// installation: its folders, whether it runs and on which port, which component kinds a real
// library serves and which a test double, and whether each browser of the user trusts its CA.
#include <cstdio>
#include <memory>
#include <string>

#include <httplib.h>

#include "admin/admin_commands.h"
#include "admin/installed_folder.h"
#include "app/install_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/module_registry.h"
#include "shell/nss_trust.h"

namespace lumivane::admin {
namespace {

// A client of the agent on `port` that accepts only the installation's CA.
std::unique_ptr<httplib::SSLClient> agentClient(int port, const std::string& caFile) {
    auto client = std::make_unique<httplib::SSLClient>("localhost", port);
    client->set_ca_cert_path(caFile.c_str());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(2);
    client->set_read_timeout(30);
    return client;
}

// The answer's value when its code is 0: ||0||VALUE||.
std::optional<std::string> answerValue(const httplib::Result& result) {
    if (!result || result->status != 200) return std::nullopt;
    const std::string& body = result->body;
    constexpr std::string_view ok = "||0||";
    if (!body.starts_with(ok) || body.size() < ok.size() + 2 || !body.ends_with("||")) return std::nullopt;
    return body.substr(ok.size(), body.size() - ok.size() - 2);
}

std::string answerText(const httplib::Result& result) {
    if (!result) return "no answer";
    return result->body.empty() ? "status " + std::to_string(result->status) : result->body;
}

// What stands behind a kind: the project's test doubles answer every text export with their own
// call (GetErrorMsg answers "GetErrorMsg()"), which a real component library never does.
std::string componentState(httplib::SSLClient& client, std::string_view kind) {
    const auto opened = client.Get("/VESK?InitDLL=" + std::string(kind));
    const auto token = answerValue(opened);
    if (!token) return "not served (" + answerText(opened) + ")";
    const auto message = client.Get("/VESK?DLLToken=" + *token + "&ExecMethod=GetErrorMsg");
    return answerValue(message) == std::optional<std::string>("GetErrorMsg()") ? "test double" : "real library";
}

}  // namespace

int status(const AdminArgs& args) {
    if (!args.positional.empty()) return fail("status takes no FILE");
    const std::string folder = programFolderOf(args);
    if (!isDirectory(folder)) return fail("no program folder " + folder);
    const InstallConfig install = loadInstallConfig(folder);
    std::printf("program folder: %s\n", install.programFolder.c_str());
    std::printf("user files: %s%s\n", install.dataFolder.c_str(),
                install.perUserData ? " (per user)" : " (the program folder)");
    const auto caPem = readWholeFile(install.firefoxCaFile);
    if (!caPem) {
        std::printf("credentials: none yet (%s is made at the agent's first start)\n", install.firefoxCaFile.c_str());
    }

    // The agent: the first of its three ports that answers with a certificate of this CA.
    const int first = firstServicePort(install);
    int serving = 0;
    for (int port = first; caPem && port < first + 3 && serving == 0; ++port) {
        if (const auto answer = agentClient(port, install.firefoxCaFile)->Get("/VESK"); answer && answer->status == 200) {
            serving = port;
        }
    }
    if (serving != 0) {
        std::printf("agent: running, serving https://localhost:%d/\n", serving);
    } else {
        std::printf("agent: not running (no answer with this installation's certificate on ports %d-%d)\n", first,
                    first + 2);
    }

    for (const ModuleKind& kind : moduleKinds()) {
        if (kind.libraryFile.empty()) continue;
        const std::string library = joinPath(install.programFolder, kind.libraryFile);
        std::string state;
        if (!fileExists(library)) {
            state = "no library";
        } else if (serving != 0) {
            const auto client = agentClient(serving, install.firefoxCaFile);
            state = componentState(*client, kind.name);
        } else {
            state = "library present, not checked (the agent does not run)";
        }
        std::printf("component %s (%s): %s\n", std::string(kind.name).c_str(), std::string(kind.libraryFile).c_str(),
                    state.c_str());
    }

    if (!caPem) return serving != 0 ? 0 : 3;
    const bool certutil = isExecutableFile(install.certutilPath);
    if (!certutil) std::printf("browsers: not checked, certutil is not at %s\n", install.certutilPath.c_str());
    if (certutil) {
        const std::string database = chromiumDatabase();
        std::printf("Chromium and Chrome (%s): %s\n", database.c_str(),
                    databaseTrustsCa(install.certutilPath, database, *caPem) ? "trust the agent" : "do not trust the agent");
        const auto profiles = firefoxProfileFolders();
        if (profiles.empty()) std::printf("Firefox: no profile yet (set up at the agent's next start)\n");
        for (const std::string& profile : profiles) {
            std::printf("Firefox profile %s: %s\n", profile.c_str(),
                        databaseTrustsCa(install.certutilPath, profile, *caPem) ? "trusts the agent"
                                                                                : "does not trust the agent");
        }
    }
    // 0: the agent runs; 3: it does not (as init scripts' status answers).
    return serving != 0 ? 0 : 3;
}

}  // namespace lumivane::admin
