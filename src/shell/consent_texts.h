// The texts of the agent's own consent dialogs, shared by the Qt and the Win32 shell: the question
// whether a site may use the agent, the confirmation of an operation on the user's keys and files,
// and the Sites window. English, or Traditional Chinese on a Traditional Chinese desktop (see
// isTraditionalChineseDesktop). UTF-8.
#pragma once

#include <string>

#include "sessions/consent.h"
#include "sessions/consent_gate.h"

namespace lumivane::desktop {

// One question, as every dialog that asks shows it.
struct QuestionTexts {
    std::string title;      // the window's title
    std::string origin;     // the site, exactly as the browser sent it, shown prominently
    std::string question;   // the sentence that asks, naming the site
    std::string detailLabel;  // what `detail` is ("File:"); empty with no detail
    std::string detail;       // the path, or the text concerned; may be empty
    std::string note;       // a further remark; may be empty
    std::string allow;
    std::string deny;
    std::string remember;   // the "remember my answer" box; empty: the dialog has none
};

QuestionTexts siteQuestionTexts(const SiteQuestion& question, bool traditionalChinese);
QuestionTexts operationQuestionTexts(const OperationQuestion& question, bool traditionalChinese);

// The Sites window: the origins with an answer, and forgetting one.
struct SitesWindowTexts {
    const char* title;
    const char* originColumn;
    const char* answerColumn;
    const char* sourceColumn;
    const char* forget;
    const char* close;
};

const SitesWindowTexts& sitesWindowTexts(bool traditionalChinese);
// The answer column: allowed or denied.
std::string standingText(SiteStanding standing, bool traditionalChinese);
// Where the answer comes from: the installation, the user's remembered answers, this run.
std::string sourceText(SiteSource source, bool traditionalChinese);

}  // namespace lumivane::desktop
