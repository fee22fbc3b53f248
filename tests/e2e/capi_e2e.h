// A staged agent with the fixture component libraries, one CAPI session on it and the
// fixture's call log, for the CAPI end-to-end tests.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_process.h"

namespace lumivane::test {

// Environment of the agent, read by the fixture library at every call.
using FixtureScript = std::map<std::string, std::string>;

// Signs the folder's component libraries again, and lists them, after a test changed them.
inline bool resignComponents(const StagedAgent& agent) {
    std::vector<std::string> libraries;
    for (const auto& entry : std::filesystem::directory_iterator(agent.folder())) {
        if (entry.path().extension() == ".dll") libraries.push_back(entry.path().string());
    }
    return (libraries.empty() || agent.signComponents(libraries)) && agent.signList();
}

class CapiAgent {
public:
    // `prepare` may change the program folder before the agent starts (it is re-signed after).
    explicit CapiAgent(FixtureScript script, std::function<void(const StagedAgent&)> prepare = {}) {
        script["LUMIVANE_FIXTURE_LOG"] = logPath();
        AgentOptions options;
        options.stageOptions = {"--fixtures"};
        options.environment = std::move(script);
        agent_ = std::make_unique<StagedAgent>(options);
        if (prepare) {
            prepare(*agent_);
            if (!resignComponents(*agent_)) {
                problem_ = "re-signing the changed components failed";
                return;
            }
        }
        if (!agent_->start()) {
            problem_ = "the agent did not start: " + agent_->output();
            return;
        }
        initAnswer_ = agent_->get({{"InitDLL", "CAPI"}});
        token_ = tokenOf(initAnswer_);
        if (token_ <= 0) problem_ = "InitDLL CAPI answered " + initAnswer_;
    }

    bool ready() const { return token_ > 0; }
    const std::string& problem() const { return problem_; }
    const std::string& initAnswer() const { return initAnswer_; }
    const StagedAgent& staged() const { return *agent_; }
    int token() const { return token_; }

    std::string exec(const std::string& method, const std::vector<std::string>& params = {}) const {
        return agent_->exec(token_, method, params);
    }

    std::string productVersion() const {
        const std::string answer = exec("GetAgentVersion");
        return answer.size() > 7 ? answer.substr(5, answer.size() - 7) : answer;
    }

    // The fixture's log lines written since the last look.
    std::vector<std::string> newCalls() {
        const std::string text = readText(logPath());
        std::vector<std::string> lines;
        std::istringstream in(text.substr(std::min(seen_, text.size())));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        seen_ = text.size();
        return lines;
    }

private:
    std::string logPath() const { return logFolder_.path() + "/calls.log"; }

    TempFolder logFolder_;
    std::unique_ptr<StagedAgent> agent_;
    std::string problem_;
    std::string initAnswer_;
    int token_ = -1;
    size_t seen_ = 0;
};

}  // namespace lumivane::test
