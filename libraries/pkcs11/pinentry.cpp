/*
 * Gets one entry from the user by running a pinentry program and talking Assuan to it line by
 * line. askPinentry finds the program, starts it, waits for its greeting, sends the dialog texts
 * one command at a time and then GETPIN. awaitResult reads the reply to each of these steps, so a
 * command goes out only after the previous one was answered. Escaping keeps a parameter on its one
 * protocol line, and unescaping restores the data that comes back.
 */
#include "pinentry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <openssl/crypto.h>

#include "common/hex.h"
#include "platform/process.h"

namespace lumivane::pkcs11 {
namespace {

// The program's full path: as given when it holds a "/", else the first match in PATH.
std::optional<std::string> resolveProgram(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The bound is inclusive so that the last entry is handled like the others: "a:b" gives start
    // 0, then 2, then 4, which is past size 3 and ends the loop.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        // An empty PATH entry, which a shell takes as the current directory, is skipped.
        if (!folder.empty()) {
            // Selects the overload that does not throw: a folder that cannot be examined just
            // gives no match.
            std::error_code ignored;
            const std::filesystem::path candidate = std::filesystem::path(folder) / program;
            if (std::filesystem::is_regular_file(candidate, ignored)) return candidate.string();
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Wipes before clearing, because clear() alone leaves the characters in the buffer.
void cleanse(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Reads lines up to the command's final "OK" or "ERR"; data lines ("D ...") go to `data`.
// Status and comment lines are skipped. False with `problem` set on "ERR" or a closed program.
bool awaitResult(Conversation& conversation, std::string* data, bool& cancelled, std::string& problem) {
    for (;;) {
        auto line = conversation.readLine();
        if (!line) {
            problem = "pinentry ended unexpectedly";
            return false;
        }
        if (line->rfind("OK", 0) == 0) return true;
        if (line->rfind("ERR", 0) == 0) {
            // "ERR 83886179 Operation cancelled": GPG_ERR_CANCELED in the pinentry source.
            cancelled = line->find("83886179") != std::string::npos ||
                        line->find("ancel") != std::string::npos;
            // A bare "ERR" has only three characters, and substr(4) would throw on it; the minimum
            // gives an empty text instead.
            problem = "pinentry: " + line->substr(std::min<size_t>(4, line->size()));
            cleanse(*line);
            return false;
        }
        if (line->rfind("D ", 0) == 0 && data) {
            auto decoded = assuanUnescape(line->substr(2));
            cleanse(*line);
            if (!decoded) {
                problem = "pinentry sent malformed data";
                return false;
            }
            // Appends because one answer may arrive in several data lines.
            data->append(*decoded);
            cleanse(*decoded);
        }
        // "S ..." status, "# ..." comment, "INQUIRE" is not used by GETPIN.
    }
}

bool command(Conversation& conversation, const std::string& line, std::string& problem) {
    bool cancelled = false;
    if (!conversation.send(line + "\n")) {
        problem = "pinentry ended unexpectedly";
        return false;
    }
    return awaitResult(conversation, nullptr, cancelled, problem);
}

}  // namespace

// A line feed in a description becomes "%0A", so it cannot end the command early. Bytes from 0x80
// up pass unchanged, which keeps UTF-8 intact; the unsigned type stops them from comparing as
// below 0x20.
std::string assuanEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '%' || c < 0x20) {
            out += '%';
            out += hexEncodeUpper(std::string_view(reinterpret_cast<const char*>(&c), 1));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> assuanUnescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be present: in "ab%4" the sign is at 2, and 2 + 2 reaches the size 4.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigitValue(text[i + 1]);
        const int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

PinentryAnswer askPinentry(const PinentryRequest& request) {
    // The outcome starts as failed, so the early returns below need to set only the problem.
    PinentryAnswer answer;
    const auto program = resolveProgram(request.program);
    if (!program) {
        answer.problem = "pinentry program not found: " + request.program;
        return answer;
    }
    SpawnRequest spawn;
    spawn.program = *program;
    auto conversation = Conversation::start(spawn);
    if (!conversation) {
        answer.problem = "cannot start " + *program;
        return answer;
    }
    bool cancelled = false;
    // The greeting ("OK Pleased to meet you"), then the texts of the dialog.
    if (!awaitResult(*conversation, nullptr, cancelled, answer.problem)) return answer;
    std::vector<std::string> setup;
    if (!request.title.empty()) setup.push_back("SETTITLE " + assuanEscape(request.title));
    if (!request.description.empty()) setup.push_back("SETDESC " + assuanEscape(request.description));
    if (!request.prompt.empty()) setup.push_back("SETPROMPT " + assuanEscape(request.prompt));
    if (!request.error.empty()) setup.push_back("SETERROR " + assuanEscape(request.error));
    for (const auto& line : setup)
        if (!command(*conversation, line, answer.problem)) return answer;
    if (!conversation->send("GETPIN\n")) {
        answer.problem = "pinentry ended unexpectedly";
        return answer;
    }
    std::string entry;
    if (!awaitResult(*conversation, &entry, cancelled, answer.problem)) {
        // Data lines may have come before the "ERR", so a partial entry is wiped too.
        cleanse(entry);
        answer.outcome = cancelled ? PinentryOutcome::cancelled : PinentryOutcome::failed;
        return answer;
    }
    // The result is not checked: the entry has already been received.
    conversation->send("BYE\n");
    answer.outcome = PinentryOutcome::entered;
    answer.text = std::move(entry);
    answer.problem.clear();
    return answer;
}

}  // namespace lumivane::pkcs11
