// The agent started on a program folder with the fixture libraries, which log their calls to a
// file of the test's own and answer as the MethodCase rows expect; and the check of one row
// over HTTPS.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/card_pkcs11_cases.h"
#include "platform/profile.h"
#include "support/agent_process.h"

namespace lumivane::test {

class FixtureAgent {
public:
    FixtureAgent() : agent_(options()) {}

    // Puts the variant of the three libraries that lacks some exports in place, signed and
    // listed like the originals.
    bool useMissingVariant() {
        std::vector<std::string> files;
        for (const char* name : {"VESKPkcs11ATL.dll", "VESKATM.dll", "VESKCARD.dll"}) {
            files.push_back(agent_.folder() + "/" + name);
            if (runProgram({"cp", std::string(LUMIVANE_MISSING_FIXTURE_DIR) + "/" + name, files.back()}) != 0)
                return false;
        }
        return agent_.signComponents(files) && agent_.signList();
    }

    StagedAgent& agent() { return agent_; }

    // The calls logged since the last time, and a fresh log.
    std::vector<std::string> takeCalls() { return takeLines(callLog()); }

    // The fixed SymEncrypt text of this installation.
    std::string symCryptText() const {
        return getProfileString(agent_.folder() + "/install.ini", "Install", "symCryptText", "", 100);
    }

private:
    std::string callLog() const { return logFolder_.path() + "/calls.log"; }
    AgentOptions options() const {
        AgentOptions o;
        // The bank's pages may use the agent and its operations, which no one confirms here.
        o.stageOptions = {"--fixtures", "--allow-site", "https://bank.example", "--unattended"};
        o.environment["LUMIVANE_FIXTURE_LOG"] = callLog();
        for (const auto& [name, value] : fixtureAnswers()) o.environment[name] = value;
        return o;
    }

    TempFolder logFolder_;
    StagedAgent agent_;
};

// Runs the row over HTTPS and checks the answer and the calls the component saw.
inline void checkOverHttps(FixtureAgent& f, int token, const MethodCase& c) {
    SCOPED_TRACE(describe(c));
    f.takeCalls();
    EXPECT_EQ(f.agent().exec(token, c.method, c.params), c.answer);
    EXPECT_EQ(f.takeCalls(), expectedCalls(c, f.symCryptText()));
}

}  // namespace lumivane::test
