// The texts of the consent dialogs: every question in both languages, naming the site exactly as
// the browser sent it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "shell/consent_texts.h"

namespace lumivane::desktop {
namespace {

// Every Operation; the last value is checked so that a new one is added here too.
constexpr Operation kAllOperations[] = {Operation::readsFile,       Operation::writesFile, Operation::replacesFile,
                                        Operation::writesIntoFolder, Operation::signsOrDecrypts,
                                        Operation::exportsKey,      Operation::changesStore, Operation::deletes};
// With deletes as the last value, 7 + 1 equals the 8 entries of the array. An enumerator put in
// before it moves deletes to 8, and the build stops until the array grows too.
static_assert(static_cast<int>(Operation::deletes) + 1 == std::size(kAllOperations));

// Searching backwards from position 0 can match only at position 0, so this is a prefix test that
// leaves the rest of the text unsearched.
bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The origins carry ports, a punycode host and a bracketed IPv6 address, the parts that tidying or
// decoding for display would alter. The expectations therefore compare with the input itself.
TEST(ConsentTextsTest, TheSiteQuestionNamesTheOriginUnchangedInBothLanguages) {
    const char* origins[] = {"https://bank.example", "http://localhost:8080", "https://xn--bcher-kva.example:8443",
                             "http://[::1]:3000"};
    for (const char* origin : origins) {
        for (const bool zh : {false, true}) {
            SCOPED_TRACE(std::string(origin) + (zh ? " zh" : " en"));
            // The true beside the origin goes with a remember text and no note; the test for
            // "null" passes false and expects the reverse.
            const QuestionTexts texts = siteQuestionTexts({origin, true}, zh);
            EXPECT_EQ(texts.origin, origin);
            EXPECT_TRUE(startsWith(texts.question, std::string(origin) + " ")) << texts.question;
            EXPECT_FALSE(texts.remember.empty());
            EXPECT_TRUE(texts.note.empty());
            EXPECT_TRUE(texts.detail.empty());
            for (const std::string* text : {&texts.title, &texts.allow, &texts.deny}) EXPECT_FALSE(text->empty());
        }
    }
    // The whole English sentence is pinned here, so a change of its wording has to be made in this
    // test as well.
    EXPECT_EQ(siteQuestionTexts({"https://bank.example", true}, false).question,
              "https://bank.example wants to use the certificates, tokens, IC cards and device keys of this computer.");
    const QuestionTexts en = siteQuestionTexts({"https://bank.example", true}, false);
    const QuestionTexts zh = siteQuestionTexts({"https://bank.example", true}, true);
    EXPECT_NE(en.question, zh.question);
    EXPECT_NE(en.allow, zh.allow);
    EXPECT_NE(en.remember, zh.remember);
}

// Browsers send "null" for pages with an opaque origin, such as local files. Unrelated pages share
// that one word, so a remembered answer would cover them all.
TEST(ConsentTextsTest, ANullOriginIsExplainedAndItsAnswerIsNotRemembered) {
    for (const bool zh : {false, true}) {
        const QuestionTexts texts = siteQuestionTexts({"null", false}, zh);
        EXPECT_EQ(texts.origin, "null");
        EXPECT_TRUE(startsWith(texts.question, "null ")) << texts.question;
        EXPECT_TRUE(texts.remember.empty());
        EXPECT_FALSE(texts.note.empty());
    }
    // Only key phrases of the English note are checked; the wording around them is free to change.
    EXPECT_TRUE(contains(siteQuestionTexts({"null", false}, false).note, "file"));
    EXPECT_TRUE(contains(siteQuestionTexts({"null", false}, false).note, "until the agent stops"));
    EXPECT_NE(siteQuestionTexts({"null", false}, false).note, siteQuestionTexts({"null", false}, true).note);
}

// Within one language only the operation changes between rounds, so two questions can differ only
// through the operation's own wording.
TEST(ConsentTextsTest, EveryOperationHasItsOwnQuestionInBothLanguages) {
    for (const bool zh : {false, true}) {
        std::set<std::string> questions;
        for (const Operation operation : kAllOperations) {
            SCOPED_TRACE(static_cast<int>(operation) + (zh ? 100 : 0));
            // The detail has a space and non-ASCII characters, so quoting, escaping or re-encoding
            // it would break the equality with question.detail below.
            const OperationQuestion question{"https://shop.example:8443", "CAPI", "SignPkcs7", operation,
                                             "/home/user/資料/a b.pfx"};
            const QuestionTexts texts = operationQuestionTexts(question, zh);
            const QuestionTexts other = operationQuestionTexts(question, !zh);
            EXPECT_EQ(texts.origin, question.origin);
            EXPECT_TRUE(startsWith(texts.question, question.origin + " ")) << texts.question;
            EXPECT_TRUE(contains(texts.question, "CAPI SignPkcs7")) << texts.question;
            EXPECT_NE(texts.question, other.question);
            EXPECT_NE(texts.detailLabel, other.detailLabel);
            EXPECT_EQ(texts.detail, question.detail);
            EXPECT_FALSE(texts.detailLabel.empty());
            EXPECT_TRUE(texts.remember.empty());  // confirmations are not remembered
            EXPECT_TRUE(texts.note.empty());
            EXPECT_FALSE(texts.title.empty());
            EXPECT_FALSE(texts.allow.empty());
            EXPECT_FALSE(texts.deny.empty());
            questions.insert(texts.question);
        }
        // A set drops duplicates, so two operations sharing a question would leave 7 entries
        // instead of 8.
        EXPECT_EQ(questions.size(), std::size(kAllOperations));
    }
}

TEST(ConsentTextsTest, OperationQuestionsSayWhatHappensToTheFile) {
    const auto english = [](Operation operation, std::string detail) {
        return operationQuestionTexts({"https://a.example", "CAPI", "CAPI_ExportPKCS12", operation, std::move(detail)},
                                      false);
    };
    EXPECT_TRUE(contains(english(Operation::replacesFile, "/tmp/x.pfx").question, "replace the existing file"));
    EXPECT_TRUE(contains(english(Operation::writesFile, "/tmp/x.pfx").question, "new file"));
    EXPECT_EQ(english(Operation::writesIntoFolder, "/tmp").detailLabel, "Folder:");
    EXPECT_EQ(english(Operation::signsOrDecrypts, "I owe 100...").detail, "I owe 100...");
    // No detail, no label.
    const QuestionTexts bare = english(Operation::exportsKey, "");
    EXPECT_TRUE(bare.detail.empty());
    EXPECT_TRUE(bare.detailLabel.empty());
    // A question without a kind names the method alone.
    EXPECT_EQ(operationQuestionTexts({"https://a.example", "", "Sign", Operation::signsOrDecrypts, ""}, false).question,
              "https://a.example wants to sign or decrypt with your private key (Sign).");
}

TEST(ConsentTextsTest, TheSitesWindowHasItsTextsInBothLanguages) {
    const SitesWindowTexts& en = sitesWindowTexts(false);
    const SitesWindowTexts& zh = sitesWindowTexts(true);
    // Both languages go through the same list, so index i is the same text on both sides, and the
    // number in a failure names it: 4 is forget. A new field is tested only once listed here.
    const auto fields = [](const SitesWindowTexts& t) {
        return std::vector<std::string>{t.title, t.originColumn, t.answerColumn, t.sourceColumn, t.forget, t.close};
    };
    const std::vector<std::string> english = fields(en);
    const std::vector<std::string> chinese = fields(zh);
    for (size_t i = 0; i < english.size(); ++i) {
        EXPECT_FALSE(english[i].empty()) << i;
        EXPECT_NE(english[i], chinese[i]) << i;
    }
    for (const bool lang : {false, true}) {
        const std::set<std::string> standings = {standingText(SiteStanding::allowed, lang),
                                                 standingText(SiteStanding::denied, lang)};
        EXPECT_EQ(standings.size(), 2u);
        const std::set<std::string> sources = {sourceText(SiteSource::installation, lang),
                                               sourceText(SiteSource::user, lang), sourceText(SiteSource::thisRun, lang)};
        EXPECT_EQ(sources.size(), 3u);
        // Three distinct texts could still include an empty one, so that is ruled out separately.
        EXPECT_EQ(sources.count(""), 0u);
    }
    // These fixed texts tie the flag to the language; the comparisons above would also pass with
    // the two languages swapped.
    EXPECT_EQ(sourceText(SiteSource::installation, false), "Installation");
    EXPECT_EQ(sourceText(SiteSource::thisRun, true), "本次執行");
}

}  // namespace
}  // namespace lumivane::desktop
