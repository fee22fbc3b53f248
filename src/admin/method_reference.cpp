#include "admin/method_reference.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "common/text.h"
#include "sessions/session_methods.h"

namespace lumivane::admin {
namespace {

// "Param1", "Param4": the positions of a set of file parameters (fileParam).
std::vector<std::string> paramNames(uint16_t positions) {
    std::vector<std::string> names;
    for (unsigned n = 1; n <= 9; ++n) {
        if ((positions & fileParam(n)) != 0) names.push_back("Param" + std::to_string(n));
    }
    return names;
}

// The marks of a row, one reader each: a reader gives the mark's values for the row, empty when
// the row does not have it. A new mark of the rows is one more line here (and its field in
// RowFacts).
struct MarkReader {
    const char* name;
    std::vector<std::string> (*read)(const RowFacts&);
};

const MarkReader kMarks[] = {
    {"secret",
     [](const RowFacts& row) {
         std::vector<std::string> values;
         if (hidesParams(row.secret)) values.emplace_back("params");
         if (hidesAnswer(row.secret)) values.emplace_back("answer");
         return values;
     }},
    {"reads", [](const RowFacts& row) { return paramNames(row.effects.reads); }},
    {"writes", [](const RowFacts& row) { return paramNames(row.effects.writes); }},
    {"writesInto", [](const RowFacts& row) { return paramNames(row.effects.writesInto); }},
    {"namesFile", [](const RowFacts& row) { return paramNames(row.effects.namesFile); }},
    {"keys",
     [](const RowFacts& row) {
         std::vector<std::string> values;
         if (has(row.effects.keys, KeyUse::signsOrDecrypts)) values.emplace_back("signsOrDecrypts");
         if (has(row.effects.keys, KeyUse::exportsKey)) values.emplace_back("exportsKey");
         if (has(row.effects.keys, KeyUse::changesStore)) values.emplace_back("changesStore");
         if (has(row.effects.keys, KeyUse::deletes)) values.emplace_back("deletes");
         return values;
     }},
    {"logsIn",
     [](const RowFacts& row) { return row.effects.logsIn ? std::vector<std::string>{"token"} : std::vector<std::string>{}; }},
    {"checksSecret",
     [](const RowFacts& row) {
         switch (row.effects.secretCheck) {
             case SecretCheck::failsUnlessZero: return std::vector<std::string>{"failsUnlessZero"};
             case SecretCheck::failsWhenEmpty: return std::vector<std::string>{"failsWhenEmpty"};
             case SecretCheck::none: break;
         }
         return std::vector<std::string>{};
     }},
};

using Marks = std::vector<std::pair<std::string, std::vector<std::string>>>;

Marks marksOf(const RowFacts& row) {
    Marks marks;
    for (const MarkReader& reader : kMarks) {
        if (auto values = reader.read(row); !values.empty()) marks.emplace_back(reader.name, std::move(values));
    }
    return marks;
}

const char* formName(ResultForm form) { return form == ResultForm::text ? "text" : "number"; }
const char* kindName(ParamKind kind) { return kind == ParamKind::text ? "text" : "number"; }

struct CodeText {
    AnswerCode code;
    const char* key;
    const char* label;  // the Markdown table's short form
    const char* meaning;
};
const CodeText kCodes[] = {
    {AnswerCode::always0, "always0", "0", "always 0: the value tells what happened"},
    {AnswerCode::whenLoaded, "whenLoaded", "0 when loaded",
     "0 when the session's component library is loaded (the value is then the component's; -1 or an empty text "
     "when the library lacks the export), else -1"},
    {AnswerCode::whenCalled, "whenCalled", "0 when called",
     "0 when the component library is loaded and has the export, else -1"},
    {AnswerCode::alwaysMinus1, "alwaysMinus1", "-1", "always -1, also when the component did the work: the value tells"},
};

const CodeText& codeText(AnswerCode code) {
    for (const CodeText& c : kCodes) {
        if (c.code == code) return c;
    }
    return kCodes[0];
}

// The rule that the component documents for a whole kind; the card libraries document none.
std::string defaultSuccess(std::string_view kind, ResultForm result) {
    if (kind == "CAPI" || kind == "PKCS11" || kind == "TPM") return result == ResultForm::number ? "0" : "a non-empty text";
    return {};
}

bool namesKind(std::string_view list, std::string_view kind) {
    std::istringstream words{std::string(list)};
    for (std::string word; words >> word;) {
        if (word == kind) return true;
    }
    return false;
}

const MethodDescription* findDescription(std::span<const MethodDescription> descriptions, std::string_view kind,
                                         std::string_view name) {
    const MethodDescription* general = nullptr;
    for (const MethodDescription& d : descriptions) {
        if (name != d.name) continue;
        if (!kind.empty() && namesKind(d.kinds, kind)) return &d;
        if (!*d.kinds) general = &d;
    }
    return general;
}

bool sameRow(const MethodEntry& entry, const RowFacts& facts, const MethodDescription* description,
             const std::string& success) {
    return entry.facts.shape == facts.shape && marksOf(entry.facts) == marksOf(facts) &&
           entry.description == description && entry.success == success;
}

class Builder {
public:
    Builder(ModuleKinds kinds, std::span<const MethodDescription> descriptions) : descriptions_(descriptions) {
        for (const ModuleKind& kind : kinds) reference_.kinds.emplace_back(kind.name);
    }

    // A row that every kind answers alike (the session frame's).
    void addShared(MethodGroup group, const RowFacts& facts) {
        const std::string name = utf16ToUtf8(facts.name);
        const MethodDescription* description = describe("", name);
        MethodEntry entry{name, reference_.kinds, group, facts, description,
                          description && description->success ? description->success : ""};
        reference_.entries.push_back(std::move(entry));
    }

    // A row of one kind's table; joins the entry of an earlier kind whose row agrees.
    size_t addKindRow(const std::string& kind, const RowFacts& facts) {
        const std::string name = utf16ToUtf8(facts.name);
        const MethodDescription* description = describe(kind, name);
        const std::string success = description && description->success ? std::string(description->success)
                                                                        : defaultSuccess(kind, facts.shape.result);
        for (size_t i = 0; i < reference_.entries.size(); ++i) {
            MethodEntry& entry = reference_.entries[i];
            if (entry.group == MethodGroup::kind && entry.name == name && sameRow(entry, facts, description, success)) {
                entry.kinds.push_back(kind);
                return i;
            }
        }
        reference_.entries.push_back({name, {kind}, MethodGroup::kind, facts, description, success});
        return reference_.entries.size() - 1;
    }

    MethodReference finish() {
        for (const MethodEntry& entry : reference_.entries) checkParams(entry);
        for (const MethodDescription& d : descriptions_) {
            if (!used_.count(&d)) {
                problem(std::string(*d.kinds ? d.kinds : "every kind") + " " + d.name +
                        ": described, but no method table has the row");
            }
        }
        return std::move(reference_);
    }

private:
    const MethodDescription* describe(const std::string& kind, const std::string& name) {
        const MethodDescription* d = findDescription(descriptions_, kind, name);
        if (d) used_.insert(d);
        if (!d || !*d->sentence) {
            problem((kind.empty() ? std::string("every kind") : kind) + " " + name + ": no description");
            return nullptr;
        }
        return d;
    }

    void checkParams(const MethodEntry& entry) {
        if (!entry.description) return;
        std::string where;
        for (const std::string& kind : entry.kinds) where += (where.empty() ? "" : ",") + kind;
        where += " " + entry.name;
        for (const ParamUse& use : entry.facts.shape.params) {
            const auto& ps = entry.description->params;
            if (std::none_of(ps.begin(), ps.end(), [&](const ParamMeaning& p) { return p.position == use.position; })) {
                problem(where + ": Param" + std::to_string(use.position) + " is read but has no meaning");
            }
        }
        for (const ParamMeaning& p : entry.description->params) {
            const auto& uses = entry.facts.shape.params;
            if (std::none_of(uses.begin(), uses.end(), [&](const ParamUse& u) { return u.position == p.position; })) {
                problem(where + ": Param" + std::to_string(p.position) + " has a meaning but the row does not read it");
            }
        }
    }

    void problem(std::string text) {
        if (std::find(reference_.problems.begin(), reference_.problems.end(), text) == reference_.problems.end()) {
            reference_.problems.push_back(std::move(text));
        }
    }

    std::span<const MethodDescription> descriptions_;
    std::set<const MethodDescription*> used_;
    MethodReference reference_;
};

// ---- JSON ----

std::string jsonText(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string jsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + jsonText(items[i]);
    return out + "]";
}

const char* groupName(MethodGroup group) {
    switch (group) {
        case MethodGroup::common: return "common";
        case MethodGroup::serverAuthentication: return "server-authentication";
        case MethodGroup::kind: break;
    }
    return "kind";
}

const char* meaningOf(const MethodEntry& entry, uint8_t position) {
    if (!entry.description) return "";
    for (const ParamMeaning& p : entry.description->params) {
        if (p.position == position) return p.meaning;
    }
    return "";
}

// ---- Markdown ----

std::string cell(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '|') out += "\\|";
        else if (c == '\n') out += ' ';
        else out += c;
    }
    return out;
}

std::string paramsCell(const MethodEntry& entry) {
    if (entry.facts.shape.params.empty()) return "none";
    std::string out;
    for (const ParamUse& use : entry.facts.shape.params) {
        if (!out.empty()) out += "<br>";
        out += "`Param" + std::to_string(use.position) + "` " + kindName(use.kind) + ": " +
               cell(meaningOf(entry, use.position));
    }
    return out;
}

std::string marksCell(const MethodEntry& entry) {
    std::string out;
    for (const auto& [name, values] : marksOf(entry.facts)) {
        if (!out.empty()) out += "; ";
        out += name;
        std::string joined;
        for (const std::string& v : values) joined += (joined.empty() ? "" : ", ") + v;
        out += " (" + joined + ")";
    }
    return out;
}

void markdownTable(std::ostringstream& out, const MethodReference& reference, const std::vector<size_t>& entries) {
    out << "| Method | Parameters | Result | Code | Success | Marks | What it does |\n"
        << "|---|---|---|---|---|---|---|\n";
    for (const size_t i : entries) {
        const MethodEntry& e = reference.entries[i];
        out << "| `" << e.name << "` | " << paramsCell(e) << " | " << formName(e.facts.shape.result) << " | "
            << codeText(e.facts.shape.code).label << " | " << cell(e.success) << " | " << marksCell(e) << " | "
            << cell(e.description ? e.description->sentence : "") << " |\n";
    }
}

const char* kindHeading(std::string_view kind) {
    if (kind == "TPM") return "TPM: device keys and the machine's identity";
    if (kind == "CAPI") return "CAPI: the certificate store and PFX files";
    if (kind == "PKCS11") return "PKCS11: tokens and smart cards";
    if (kind == "ATM") return "ATM: IC cards (VESKATM.dll)";
    if (kind == "CARD") return "CARD: IC cards (VESKCARD.dll)";
    return "";
}

constexpr const char* kIntroduction = R"(# Methods

<!-- Generated by `build/lumivane-admin methods --markdown > docs/methods.md` from the agent's own
method tables and the descriptions in src/admin/method_descriptions.cpp: do not edit by hand.
docs/methods.json is the same reference for programs (`lumivane-admin methods --json`). -->

Every method a page can run on a session, kind by kind. A page opens a session with `InitDLL`
(`InitDLL=TPM`, `CAPI`, `PKCS11`, `ATM` or `CARD`), which answers the token result `||0||token||`,
then runs a method with `DLLToken=token&ExecMethod=Name&Param1=...&Param2=...` (`Param1` to
`Param9`, positional; a parameter a method does not read is ignored, one it reads and is not
given counts as an empty text, or as 0 for a number).

## Reading an answer

Every answer is one line, `||code||value||`: the code, then the value, a number or a text. The
text is not escaped and may itself hold `||`: the value is everything between the first `||`
after the code and the final `||`.

- **The code tells whether the agent ran the request, not whether it succeeded.** Code 0 means
  that the agent carried the request out: the method ran, and its value is the outcome. Code -1
  means that the agent refused or could not run it, with the agent's own text as the value
  (`無效的 Function 名稱`: no such method on this session; `沒有找到指定的 DllToken, 無法執行`: no
  such session for this page, or it has ended; `沒有指定 DllToken, 無法執行`: no token given;
  `CGI內容錯誤`: neither `InitDLL` nor `DLLToken`), or because the session's component is not
  loaded (value -1 or an empty text).
- **The value tells whether the method succeeded**, as the column *Success* says for each method:
  for the certificate store (CAPI), the token (PKCS11) and the device keys (TPM) a number 0 is
  success and any other number an error code (e.g. `||0||3004||` is a refused server response,
  `||0||160||` a PKCS#11 `CKR_PIN_INCORRECT`), and a text is the result, empty on failure; then
  `GetErrorCode` and `GetErrorMsg` of the session (CAPI, PKCS11) say why. The card libraries
  (ATM, CARD) give their own values, which this reference does not interpret.
- The column *Code* says what the code of each method can be: `0` always 0; `0 when loaded` 0
  whenever the component library is loaded (a library without the export answers the value -1
  or an empty text); `0 when called` 0 only when the library is loaded and has the export, else
  -1; `-1` always -1, also when the component did the work, so that the value alone tells.
- *Marks*: `secret (params)` rows carry PINs, passwords or server responses in their parameters,
  `secret (answer)` rows answer secrets; the traffic log shows those only as `***` and a length.
  Send them in a POST body, never in a URL. `reads`, `writes` name the parameters that are paths of
  a file the row reads or writes, `writesInto` a folder it writes a file of its own naming into,
  `namesFile` the plain name of a file a later call writes: the agent holds each to its path
  rules before the component runs (a refused path answers `||-1||-1||` or `||-1||||`). `keys`
  says whether the row signs or decrypts with a private key, exports one, changes the store or
  deletes from it; `checksSecret` that it checks a PIN or password, and which answer means a
  failed check (`failsUnlessZero`: anything but 0; `failsWhenEmpty`: an empty text), which the
  agent counts per origin and slows after a few; `logsIn` that its success logs the session in
  to its token.
- **Confirmations**: for a page (a request with an Origin), the file and key marks are what the
  user confirms in the agent's own dialog before the component runs: reading files, signing or
  decrypting and changing the store once per session (a token session's own log-in confirms its
  signatures; device keys ask nothing beyond the site's approval), every file write, key export
  and deletion each time. A refused confirmation answers as a refused path does.

Parameters are *text* (passed as given) or *number* (read as a decimal integer: leading blanks
and a sign allowed, reading stops at the first other character, no digits give 0).
)";

}  // namespace

MethodReference buildMethodReference(ModuleKinds kinds, std::span<const MethodDescription> descriptions) {
    Builder builder(kinds, descriptions);
    for (const auto& row : serverAuthMethods()) builder.addShared(MethodGroup::serverAuthentication, factsOf(row));
    for (const auto& row : commonMethods()) builder.addShared(MethodGroup::common, factsOf(row));
    std::vector<std::pair<std::string, std::vector<size_t>>> tables;
    for (const ModuleKind& kind : kinds) {
        std::vector<size_t> rows;
        if (kind.methods) {
            for (const auto& row : kind.methods()) rows.push_back(builder.addKindRow(std::string(kind.name), factsOf(row)));
        }
        tables.emplace_back(kind.name, std::move(rows));
    }
    MethodReference reference = builder.finish();
    reference.tables = std::move(tables);
    return reference;
}

std::string referenceJson(const MethodReference& reference) {
    std::ostringstream out;
    out << "{\n  \"answer\": \"||code||value||\",\n  \"kinds\": " << jsonList(reference.kinds) << ",\n  \"codes\": {\n";
    for (size_t i = 0; i < std::size(kCodes); ++i) {
        out << "    " << jsonText(kCodes[i].key) << ": " << jsonText(kCodes[i].meaning)
            << (i + 1 < std::size(kCodes) ? ",\n" : "\n");
    }
    out << "  },\n  \"methods\": [\n";
    for (size_t i = 0; i < reference.entries.size(); ++i) {
        const MethodEntry& e = reference.entries[i];
        out << "    {\n      \"name\": " << jsonText(e.name) << ",\n      \"kinds\": " << jsonList(e.kinds)
            << ",\n      \"group\": " << jsonText(groupName(e.group)) << ",\n      \"description\": "
            << jsonText(e.description ? e.description->sentence : "") << ",\n      \"params\": [";
        const auto& params = e.facts.shape.params;
        for (size_t p = 0; p < params.size(); ++p) {
            out << (p ? ",\n" : "\n") << "        {\"position\": " << int(params[p].position)
                << ", \"kind\": " << jsonText(kindName(params[p].kind))
                << ", \"meaning\": " << jsonText(meaningOf(e, params[p].position)) << "}";
        }
        out << (params.empty() ? "]" : "\n      ]") << ",\n      \"result\": " << jsonText(formName(e.facts.shape.result))
            << ",\n      \"code\": " << jsonText(codeText(e.facts.shape.code).key) << ",\n      \"success\": "
            << jsonText(e.success) << ",\n      \"marks\": {";
        const Marks marks = marksOf(e.facts);
        for (size_t m = 0; m < marks.size(); ++m) {
            out << (m ? ", " : "") << jsonText(marks[m].first) << ": " << jsonList(marks[m].second);
        }
        out << "}\n    }" << (i + 1 < reference.entries.size() ? ",\n" : "\n");
    }
    out << "  ]\n}\n";
    return out.str();
}

std::string referenceMarkdown(const MethodReference& reference) {
    std::ostringstream out;
    out << kIntroduction;
    const auto group = [&](MethodGroup g) {
        std::vector<size_t> entries;
        for (size_t i = 0; i < reference.entries.size(); ++i) {
            if (reference.entries[i].group == g) entries.push_back(i);
        }
        return entries;
    };
    out << "\n## Every kind: the agent's own methods\n\nEvery session answers these alike, whatever its kind.\n\n";
    markdownTable(out, reference, group(MethodGroup::common));
    out << "\n## Every kind: server authentication\n\n"
           "The agent answers these on every session itself; the page's server proves that it holds the "
           "installation's server-authentication code by answering the challenge (`lumivane-admin "
           "answer-challenge` computes the answer as a server does).\n\n";
    markdownTable(out, reference, group(MethodGroup::serverAuthentication));
    for (const auto& [kind, entries] : reference.tables) {
        out << "\n## " << kindHeading(kind) << "\n\n";
        markdownTable(out, reference, entries);
    }
    return out.str();
}

}  // namespace lumivane::admin
