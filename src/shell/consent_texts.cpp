/*
 * Builds the wording of the consent dialogs and the Sites window from constant pairs of English
 * and Chinese text. The two question functions join the origin, fixed phrases and the call's
 * details into a QuestionTexts, where a field left empty means that the dialog has no such part.
 * The caller chooses the language with a flag on each call, so nothing here keeps state.
 */
#include "shell/consent_texts.h"

namespace lumivane::desktop {
namespace {

// A text in both languages.
struct Both {
    // Both point to string literals, so what in() returns outlives the pair, even a temporary one
    // as in sourceText.
    const char* english;
    const char* chinese;
    const char* in(bool traditionalChinese) const { return traditionalChinese ? chinese : english; }
};

// What an operation question says, one row per Operation: the phrase after "wants to" and the
// label of its detail.
struct OperationRow {
    Operation operation;
    Both phrase;
    Both detailLabel;
};

constexpr Both kFile{"File:", "檔案:"};
constexpr Both kConcerns{"Concerns:", "對象:"};

// rowOf searches by value, so the order of rows is free. An Operation without a row would give a
// question that names no action and shows no detail.
constexpr OperationRow kOperations[] = {
    {Operation::readsFile, {"read this file", "讀取這個檔案"}, kFile},
    {Operation::writesFile, {"write this new file", "寫入這個新檔案"}, kFile},
    {Operation::replacesFile, {"replace the existing file", "取代這個已有的檔案"}, kFile},
    {Operation::writesIntoFolder, {"write a file into this folder", "在這個資料夾中寫入檔案"}, {"Folder:", "資料夾:"}},
    {Operation::signsOrDecrypts,
     {"sign or decrypt with your private key", "使用您的私密金鑰簽章或解密"},
     {"Text to be signed or decrypted:", "要簽章或解密的內容:"}},
    {Operation::exportsKey, {"export a private key with its certificate", "匯出私密金鑰及其憑證"}, kConcerns},
    {Operation::changesStore,
     {"change the certificates and keys of this computer (import them, make keys or certificate requests, change a PIN)",
      "變更本機的憑證與金鑰 (匯入, 產生金鑰或憑證申請, 變更 PIN 碼)"},
     kConcerns},
    {Operation::deletes, {"delete certificates or keys of this computer", "刪除本機的憑證或金鑰"}, kConcerns},
};

constexpr Both kSiteTitle{"Allow this site?", "允許此網站?"};
constexpr Both kSiteWants{" wants to use the certificates, tokens, IC cards and device keys of this computer.",
                          " 要使用本機的憑證, 載具, IC 卡與裝置金鑰。"};
constexpr Both kNullNote{
    "This is a file opened from this computer or a sandboxed page, whose site is not known. The answer holds only "
    "until the agent stops.",
    "這是從本機開啟的檔案或沙箱中的網頁, 無法得知它的網站。此回答只在本程式結束前有效。"};
constexpr Both kOperationTitle{"Confirm an operation", "確認作業"};
// The spaces belong to the joining: the origin and the phrase bring none of their own, and the
// Chinese phrase follows its verb directly.
constexpr Both kWantsTo{" wants to ", " 要"};
constexpr Both kAllow{"Allow", "允許"};
constexpr Both kDeny{"Deny", "拒絕"};
constexpr Both kRemember{"Remember my answer", "記住我的回答"};

// Filled by position in the order of SitesWindowTexts: title, three column heads, forget, close.
// All are plain strings, so a swapped pair would still compile; keep both languages in step.
constexpr SitesWindowTexts kSitesEnglish{"Sites", "Site", "Answer", "From", "Forget", "Close"};
constexpr SitesWindowTexts kSitesChinese{"網站權限", "網站", "回答", "來源", "忘記", "關閉"};

const OperationRow* rowOf(Operation operation) {
    for (const OperationRow& row : kOperations) {
        if (row.operation == operation) return &row;
    }
    return nullptr;
}

// "CAPI SignPkcs7", the method alone without a kind.
std::string callName(const OperationQuestion& question) {
    // With both parts empty this returns empty text, and operationQuestionTexts then leaves out
    // the brackets.
    if (question.kind.empty()) return question.method;
    if (question.method.empty()) return question.kind;
    return question.kind + " " + question.method;
}

}  // namespace

QuestionTexts siteQuestionTexts(const SiteQuestion& question, bool traditionalChinese) {
    const bool zh = traditionalChinese;
    QuestionTexts texts;
    texts.title = kSiteTitle.in(zh);
    texts.origin = question.origin;
    texts.question = question.origin + kSiteWants.in(zh);
    // Exactly one of note and remember is set: a question whose answer cannot be kept explains why
    // and offers no box to tick.
    if (!question.canRemember) texts.note = kNullNote.in(zh);
    texts.allow = kAllow.in(zh);
    texts.deny = kDeny.in(zh);
    if (question.canRemember) texts.remember = kRemember.in(zh);
    return texts;
}

QuestionTexts operationQuestionTexts(const OperationQuestion& question, bool traditionalChinese) {
    const bool zh = traditionalChinese;
    const OperationRow* row = rowOf(question.operation);
    QuestionTexts texts;
    texts.title = kOperationTitle.in(zh);
    texts.origin = question.origin;
    // For an origin "null", signsOrDecrypts, kind "CAPI" and method "SignPkcs7", the English
    // sentence becomes: null wants to sign or decrypt with your private key (CAPI SignPkcs7).
    texts.question = question.origin + kWantsTo.in(zh) + (row ? row->phrase.in(zh) : "");
    const std::string call = callName(question);
    if (!call.empty()) texts.question += " (" + call + ")";
    texts.question += zh ? "。" : ".";
    // Label and detail are set together or not at all, so a dialog never shows a label with
    // nothing beside it.
    if (!question.detail.empty() && row) {
        texts.detailLabel = row->detailLabel.in(zh);
        texts.detail = question.detail;
    }
    texts.allow = kAllow.in(zh);
    texts.deny = kDeny.in(zh);
    return texts;
}

const SitesWindowTexts& sitesWindowTexts(bool traditionalChinese) {
    // Both sets are constants of the program, so the reference stays valid however long a window
    // keeps it.
    return traditionalChinese ? kSitesChinese : kSitesEnglish;
}

std::string standingText(SiteStanding standing, bool traditionalChinese) {
    switch (standing) {
        // Shares the button labels: rewording kAllow or kDeny changes this column as well.
        case SiteStanding::allowed: return kAllow.in(traditionalChinese);
        case SiteStanding::denied: return kDeny.in(traditionalChinese);
        // Listed without a default, so that a compiler which checks switches over enums can point
        // out a standing added later.
        case SiteStanding::unknown: break;
    }
    return "-";
}

std::string sourceText(SiteSource source, bool traditionalChinese) {
    switch (source) {
        case SiteSource::installation: return Both{"Installation", "安裝設定"}.in(traditionalChinese);
        case SiteSource::user: return Both{"Remembered", "已記住"}.in(traditionalChinese);
        case SiteSource::thisRun: return Both{"This run", "本次執行"}.in(traditionalChinese);
    }
    // Reached only by a value outside the three cases; the column then stays blank, where
    // standingText would show a dash.
    return {};
}

}  // namespace lumivane::desktop
