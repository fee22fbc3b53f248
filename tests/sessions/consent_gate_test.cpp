// The consent gate with a prompt that answers as a test tells it: which sites are asked about and
// how their answers are kept, one question per origin at a time, and which operations of a
// session are confirmed once, every time, or not at all.
#include "sessions/consent_gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/logger.h"
#include "sessions/module_kinds.h"
#include "sessions/session_table.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// Answers with `site` and `operation`; while `hold` is set, a site question waits for release().
class ScriptedPrompt : public ConsentPrompt {
public:
    // What askSite() returns: the answer, and whether the user wants it remembered. Tests write
    // these three settings without the lock, so they must do it while no question is open on
    // another thread.
    SiteDecision site{ConsentAnswer::allow, true};
    ConsentAnswer operation = ConsentAnswer::allow;
    bool hold = false;

    // Records the question before waiting, so waitForSiteQuestions() can see one that is still
    // open. The time limit is ignored: a held question ends through release() or close(), and a
    // test that wants a time-out scripts it as the answer.
    SiteDecision askSite(const SiteQuestion& question, std::chrono::milliseconds) override {
        std::unique_lock lock(mutex_);
        siteQuestions.push_back(question);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold || closed_; });
        // Closing wins over the scripted answer, and its denial is not to be remembered.
        return closed_ ? SiteDecision{ConsentAnswer::deny, false} : site;
    }
    // Answers at once; neither hold nor close() has an effect on operation questions.
    ConsentAnswer confirm(const OperationQuestion& question, std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        operationQuestions.push_back(question);
        return operation;
    }
    // Wakes the held questions, which then answer with a denial. The flag is not reset, so a site
    // question that comes later is denied without waiting, even with hold set.
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold = false;
        changed_.notify_all();
    }
    // Counts the questions that have arrived, whether answered or still held, so it can return
    // while their askers are blocked in askSite().
    void waitForSiteQuestions(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return siteQuestions.size() >= count; });
    }
    size_t siteQuestionCount() {
        std::lock_guard lock(mutex_);
        return siteQuestions.size();
    }

    // Tests read these two directly once no other thread is asking; while threads are running they
    // go through siteQuestionCount() or waitForSiteQuestions(), which take the lock.
    std::vector<SiteQuestion> siteQuestions;
    std::vector<OperationQuestion> operationQuestions;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
};

class ConsentGateTest : public ::testing::Test {
protected:
    // The default policy approves one origin by installation, is not unattended and gives a
    // question 1000 ms.
    explicit ConsentGateTest(ConsentPolicy policy = {{"https://installed.example"}, false, 1000ms})
        : sites(temp / "sites.ini"), gate(std::move(policy), &sites, log) {
        // Done in the body because prompt is declared after gate and does not exist yet when the
        // gate is constructed.
        gate.setPrompt(prompt);
    }

    // The order of these members matters: the site list needs the folder's path, and the gate is
    // given the list and the log, so they are built before it and destroyed after it.
    test::TempFolder temp;
    AppLogger log;
    SiteList sites;
    ConsentGate gate;
    std::shared_ptr<ScriptedPrompt> prompt = std::make_shared<ScriptedPrompt>();
};

TEST_F(ConsentGateTest, SitesAreAskedAboutOnceAndTheirAnswersKeptAsTheUserSaid) {
    ASSERT_TRUE(sites.set("https://remembered.example", SiteStanding::allowed));
    ASSERT_TRUE(sites.set("https://refused.example", SiteStanding::denied));
    const std::u16string denied(ConsentGate::kSiteDenied);
    const struct {
        std::optional<std::string> origin;  // nullopt: a local program
        // What the prompt would say; left empty in the rows that must be settled without a
        // question.
        SiteDecision answer;
        std::optional<std::u16string> refusal;
        bool asked;
        SiteStanding kept;  // in sites.ini afterwards
    } cases[] = {
        {std::nullopt, {}, std::nullopt, false, SiteStanding::unknown},
        {"https://installed.example", {}, std::nullopt, false, SiteStanding::unknown},
        {"https://remembered.example", {}, std::nullopt, false, SiteStanding::allowed},
        {"https://refused.example", {}, denied, false, SiteStanding::denied},
        {"https://bad.example/path", {}, denied, false, SiteStanding::unknown},
        {"https://new.example", {ConsentAnswer::allow, true}, std::nullopt, true, SiteStanding::allowed},
        {"https://once.example", {ConsentAnswer::allow, false}, std::nullopt, true, SiteStanding::unknown},
        {"https://no.example", {ConsentAnswer::deny, true}, denied, true, SiteStanding::denied},
        {"https://slow.example", {ConsentAnswer::timedOut, false}, std::u16string(ConsentGate::kSiteTimedOut), true,
         SiteStanding::unknown},
        {"https://headless.example", {ConsentAnswer::noDesktop, false}, std::u16string(ConsentGate::kSiteNoDesktop),
         true, SiteStanding::unknown},
        {"null", {ConsentAnswer::allow, true}, std::nullopt, true, SiteStanding::unknown},
    };
    // The rows share one gate, one list and one prompt, so each origin appears once: an answer
    // from an earlier row would otherwise settle a later one.
    for (const auto& c : cases) {
        const std::string name = c.origin.value_or("(no origin)");
        prompt->site = c.answer;
        // The prompt's count grows over the whole table, so each row looks at the difference from
        // here.
        const size_t before = prompt->siteQuestionCount();
        const SessionOwner owner = c.origin ? SessionOwner(*c.origin) : SessionOwner();
        EXPECT_EQ(gate.admitSite(owner), c.refusal) << name;
        EXPECT_EQ(prompt->siteQuestionCount() - before, c.asked ? 1u : 0u) << name;
        if (c.origin) {
            // An installed origin stays unknown here because its approval comes from the policy,
            // not the list. An origin allowed without being remembered stays unknown too, though
            // the gate goes on admitting it.
            EXPECT_EQ(sites.standing(*c.origin), c.kept) << name;
        }
        // A second InitDLL: an answer given stands for the run, a time-out asks again.
        const bool answered = c.answer.answer == ConsentAnswer::allow || c.answer.answer == ConsentAnswer::deny;
        EXPECT_EQ(gate.admitSite(owner), c.refusal) << name;
        // Worked through: slow.example timed out, so two calls make 2 questions; no.example was
        // denied, so its answer stands and there is 1; installed.example was not asked about, so
        // there are 0.
        EXPECT_EQ(prompt->siteQuestionCount() - before, c.asked && !answered ? 2u : (c.asked ? 1u : 0u)) << name;
        EXPECT_EQ(gate.siteStillApproved(owner), !c.refusal) << name;
    }
    // A file page cannot be remembered, and is asked about as such.
    EXPECT_FALSE(prompt->siteQuestions.back().canRemember);
    EXPECT_TRUE(prompt->siteQuestions.front().canRemember);
}

TEST_F(ConsentGateTest, ForgettingASiteEndsItsCommandsAndAsksAgain) {
    prompt->site = {ConsentAnswer::allow, true};
    const SessionOwner owner("https://bank.example");
    ASSERT_EQ(gate.admitSite(owner), std::nullopt);
    ASSERT_TRUE(gate.siteStillApproved(owner));
    // The first call finds the remembered answer and reports true; the second finds nothing left
    // to forget.
    EXPECT_TRUE(gate.forget("https://bank.example"));
    EXPECT_FALSE(gate.forget("https://bank.example"));
    EXPECT_FALSE(gate.forget("https://installed.example"));  // the installation's approval stays
    EXPECT_FALSE(gate.siteStillApproved(owner));
    EXPECT_EQ(sites.standing("https://bank.example"), SiteStanding::unknown);
    // A different answer from the first, so the refusal below can come only from a new question
    // and not from the forgotten approval.
    prompt->site = {ConsentAnswer::deny, false};
    EXPECT_EQ(gate.admitSite(owner), std::u16string(ConsentGate::kSiteDenied));
    EXPECT_EQ(prompt->siteQuestionCount(), 2u);
    // The denial was not to be remembered, so it is listed as an answer of this run. The
    // installation's origin is listed without having been asked about.
    const std::vector<SiteRecord> expected = {
        {"https://installed.example", SiteStanding::allowed, SiteSource::installation},
        {"https://bank.example", SiteStanding::denied, SiteSource::thisRun},
    };
    EXPECT_EQ(gate.sites(), expected);
}

TEST_F(ConsentGateTest, InitDllsOfOneOriginWaitForOneQuestion) {
    prompt->hold = true;
    prompt->site = {ConsentAnswer::allow, false};
    const SessionOwner owner("https://bank.example");
    std::vector<std::future<std::optional<std::u16string>>> answers;
    // The async policy is needed: deferred calls would not start before get(), and the wait below
    // would see no question. Capturing owner by reference is fine because the futures are finished
    // before it goes out of scope.
    for (int i = 0; i < 3; ++i) answers.push_back(std::async(std::launch::async, [&] { return gate.admitSite(owner); }));
    prompt->waitForSiteQuestions(1);
    // The other two wait on the open question; give them the time to arrive at it.
    std::this_thread::sleep_for(100ms);
    prompt->release();
    for (auto& answer : answers) EXPECT_EQ(answer.get(), std::nullopt);
    // A call that arrives after the release finds the answer already given and asks nothing
    // either, so a slow machine cannot make this count fail.
    EXPECT_EQ(prompt->siteQuestionCount(), 1u);
}

TEST_F(ConsentGateTest, OnlyAFewSitesWaitForTheUserAndClosingRefusesThem) {
    prompt->hold = true;
    std::vector<std::future<std::optional<std::u16string>>> waiting;
    for (size_t i = 0; i < ConsentGate::kMaxPendingSites; ++i) {
        // Each call has its own origin; calls of one origin would share a question and take up a
        // single pending place.
        const SessionOwner owner("https://site" + std::to_string(i) + ".example");
        // The owner is captured by value, since the loop's variable may be gone before the thread
        // reads it.
        waiting.push_back(std::async(std::launch::async, [this, owner] { return gate.admitSite(owner); }));
    }
    // Every place must be taken before the next request, or that one would be asked about too and
    // block this thread on the held prompt.
    prompt->waitForSiteQuestions(ConsentGate::kMaxPendingSites);
    EXPECT_EQ(gate.admitSite(SessionOwner("https://one-more.example")), std::u16string(ConsentGate::kSitesBusy));
    // Nobody calls release() here, so the waiting calls can return only because of the closing.
    gate.close();
    for (auto& answer : waiting) EXPECT_EQ(answer.get(), std::u16string(ConsentGate::kSiteDenied));
    // Closed: nothing more is asked, nobody is admitted by asking.
    EXPECT_EQ(gate.admitSite(SessionOwner("https://later.example")), std::u16string(ConsentGate::kSiteDenied));
    EXPECT_EQ(prompt->siteQuestionCount(), ConsentGate::kMaxPendingSites);
}

// Builds a row from the marks the gate judges by. Its second member stays null because these tests
// hand rows to the gate and run none of them. The shape declares two text parameters, matching the
// two that command() fills.
MethodRow row(std::u16string_view name, Effects effects, Secret secret = Secret::none) {
    MethodRow r{name, nullptr};
    r.effects = effects;
    r.secret = secret;
    r.shape = methodShape(ResultForm::number, AnswerCode::whenLoaded, {textParam(1), textParam(2)});
    return r;
}

// The index is the parameter's number: fields[2] is the one that fileParam(2) points to.
ComponentCommand command(const std::u16string& p1, const std::u16string& p2 = {}) {
    ComponentCommand c;
    c.fields[1] = p1;
    c.fields[2] = p2;
    return c;
}

TEST_F(ConsentGateTest, OperationsAreConfirmedOncePerSessionOrEveryTimeAsTheirKindSays) {
    const std::string existing = temp / "existing.p12";
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the gate looks for it.
    std::ofstream(existing) << "x";
    // Widens byte by byte, which gives the right path as long as the temporary folder's name is
    // ASCII.
    const std::u16string existingPath(existing.begin(), existing.end());
    const std::string fresh = temp / "new.p12";
    const std::u16string freshPath(fresh.begin(), fresh.end());
    const ModuleKind capi{.name = "CAPI"};
    const ModuleKind tpm{.name = "TPM", .keysBelongToOrigin = true};
    const ModuleKind pkcs11{.name = "PKCS11", .loginConfirmsSignatures = true};
    const MethodRow sign = row(u"SignPkcs7", {.keys = KeyUse::signsOrDecrypts});
    // Two marks, two questions: one for the file written and one for the key that leaves the
    // store.
    const MethodRow exportKey = row(u"CAPI_ExportPKCS12", {.writes = fileParam(2), .keys = KeyUse::exportsKey});
    const MethodRow remove = row(u"DeleteIECert", {.keys = KeyUse::changesStore | KeyUse::deletes});
    const MethodRow login = row(u"Login", {.secretCheck = SecretCheck::failsUnlessZero, .logsIn = true}, Secret::params);

    ComponentSession session;
    session.owner = SessionOwner("https://bank.example");
    // Signing: asked once for the session, showing the text.
    EXPECT_EQ(gate.confirmOperations(session, &capi, sign, command(u"I owe you 10")), std::nullopt);
    EXPECT_EQ(gate.confirmOperations(session, &capi, sign, command(u"again")), std::nullopt);
    ASSERT_EQ(prompt->operationQuestions.size(), 1u);
    // Refers into the vector, so it must not be used after the clear() below.
    const OperationQuestion& first = prompt->operationQuestions[0];
    EXPECT_EQ(first.origin, "https://bank.example");
    EXPECT_EQ(first.kind, "CAPI");
    EXPECT_EQ(first.method, "SignPkcs7");
    EXPECT_EQ(first.operation, Operation::signsOrDecrypts);
    EXPECT_EQ(first.detail, "I owe you 10");

    // An export and a deletion: every time; a write over an existing file says so.
    prompt->operationQuestions.clear();
    EXPECT_EQ(gate.confirmOperations(session, &capi, exportKey, command(u"pw", existingPath)), std::nullopt);
    EXPECT_EQ(gate.confirmOperations(session, &capi, exportKey, command(u"pw", freshPath)), std::nullopt);
    EXPECT_EQ(gate.confirmOperations(session, &capi, remove, command(u"1")), std::nullopt);
    EXPECT_EQ(gate.confirmOperations(session, &capi, remove, command(u"1")), std::nullopt);
    std::vector<Operation> asked;
    for (const auto& q : prompt->operationQuestions) asked.push_back(q.operation);
    // The export over existing.p12 asks replacesFile and exportsKey, the one to new.p12 asks
    // writesFile and exportsKey, and the two deletions ask once each: 6 questions. Nothing is
    // exported here, so new.p12 stays absent.
    const std::vector<Operation> expected = {Operation::replacesFile, Operation::exportsKey, Operation::writesFile,
                                             Operation::exportsKey,   Operation::deletes,    Operation::deletes};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(prompt->operationQuestions[0].detail, existing);
    EXPECT_EQ(prompt->operationQuestions[1].detail, "");  // an export never shows its parameters

    // Refused: the reason for the log, and nothing remembered.
    prompt->operation = ConsentAnswer::deny;
    // A new session of the same origin: the first one has already confirmed signing and would not
    // be asked again.
    ComponentSession other;
    other.owner = session.owner;
    EXPECT_NE(gate.confirmOperations(other, &capi, sign, command(u"x")), std::nullopt);
    prompt->operation = ConsentAnswer::timedOut;
    EXPECT_NE(gate.confirmOperations(other, &capi, sign, command(u"x")), std::nullopt);

    // Device keys belong to their origin; a local program is the user; a token session that
    // logged in has confirmed its signatures, one that failed has not.
    prompt->operationQuestions.clear();
    // The prompt is still scripted to time out, so being let through here, and for the local
    // program below, means that no question was asked.
    EXPECT_EQ(gate.confirmOperations(other, &tpm, sign, command(u"x")), std::nullopt);
    ComponentSession local;
    EXPECT_EQ(gate.confirmOperations(local, &capi, exportKey, command(u"pw", freshPath)), std::nullopt);
    ComponentSession token;
    token.owner = session.owner;
    // The login's row counts any result but zero as a failure, so 160 leaves the session
    // unconfirmed, and the signature below is asked about and times out.
    gate.noteAnswer(token, &pkcs11, login, "||0||160||");
    EXPECT_NE(gate.confirmOperations(token, &pkcs11, sign, command(u"x")), std::nullopt);
    EXPECT_EQ(prompt->operationQuestions.size(), 1u);
    // A zero result is a successful login. The next signature passes although the prompt would
    // still time out, and the count stays at 1.
    gate.noteAnswer(token, &pkcs11, login, "||0||0||");
    EXPECT_EQ(gate.confirmOperations(token, &pkcs11, sign, command(u"x")), std::nullopt);
    EXPECT_EQ(prompt->operationQuestions.size(), 1u);
}

TEST(ConsentGateHeadless, NoSiteIsApprovedByAskingAndOperationsFollowThePolicy) {
    AppLogger log;
    const MethodRow sign = row(u"SignPkcs7", {.keys = KeyUse::signsOrDecrypts});
    const ModuleKind capi{.name = "CAPI"};
    for (const bool unattended : {false, true}) {
        // Without a site list or a prompt the gate has nobody to ask. New origins are refused
        // under both policies, while the installed one is admitted from the policy alone.
        ConsentGate gate({{"https://installed.example"}, unattended, 1000ms}, nullptr, log);
        EXPECT_EQ(gate.admitSite(SessionOwner("https://new.example")), std::u16string(ConsentGate::kSiteNoDesktop));
        EXPECT_EQ(gate.admitSite(SessionOwner("https://installed.example")), std::nullopt);
        ComponentSession session;
        session.owner = SessionOwner("https://installed.example");
        // A value is a reason for refusal: with unattended false the signature is refused, with
        // true it goes ahead unasked.
        EXPECT_EQ(gate.confirmOperations(session, &capi, sign, command(u"x")).has_value(), !unattended) << unattended;
    }
}

}  // namespace
}  // namespace lumivane
