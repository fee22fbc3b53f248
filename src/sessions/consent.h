// Asking the user: whether a site may use the agent, and whether a session may go on with an
// operation on the user's keys and files. One interface, three implementations: the Qt and the
// Win32 dialogs of the desktop shells, and the policy of a run with no desktop to ask in. The
// session layer asks through it and never knows which one answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lumivane {

enum class ConsentAnswer : uint8_t {
    allow,
    deny,
    timedOut,   // nobody answered within the time the question was given
    noDesktop,  // there is no one to ask
};

struct SiteQuestion {
    std::string origin;       // as the browser sent it
    bool canRemember = true;  // false: "null" (a file, a sandboxed frame) is approved for this run only
};

struct SiteDecision {
    ConsentAnswer answer = ConsentAnswer::deny;
    bool remember = false;  // the user asked for the answer to be kept
};

// What an operation does, as the user is told.
enum class Operation : uint8_t {
    readsFile,        // reads the file `detail`
    writesFile,       // makes the file `detail`
    replacesFile,     // replaces the existing file `detail`
    writesIntoFolder, // writes a file into the folder `detail`
    signsOrDecrypts,  // signs (`detail`: the text, shortened) or decrypts with the user's key
    exportsKey,       // hands a private key out
    changesStore,     // imports certificates or keys, makes keys or certificate requests, changes a PIN
    deletes,          // deletes certificates or keys
};

struct OperationQuestion {
    std::string origin;  // the site's origin, as the browser sent it
    std::string kind;    // the component kind: "CAPI", "PKCS11", ...
    std::string method;  // the ExecMethod name, UTF-8
    Operation operation = Operation::signsOrDecrypts;
    std::string detail;  // the path, or the text concerned (shortened); may be empty
};

class ConsentPrompt {
public:
    virtual ~ConsentPrompt() = default;
    // Each blocks the calling request thread until the user answers, `timeout` passes or the
    // question cannot be asked. Called from any request thread, several at once.
    virtual SiteDecision askSite(const SiteQuestion& question, std::chrono::milliseconds timeout) = 0;
    virtual ConsentAnswer confirm(const OperationQuestion& question, std::chrono::milliseconds timeout) = 0;
    // The agent stops: every open question is answered with a refusal, and every later one at once.
    virtual void close() {}
};

// No desktop to ask in: no site is approved by asking, and an operation goes on only when the
// installation says so (install.ini [Consent] unattended=allow, for unattended test machines).
class HeadlessConsent : public ConsentPrompt {
public:
    explicit HeadlessConsent(bool unattendedAllow) : unattendedAllow_(unattendedAllow) {}
    SiteDecision askSite(const SiteQuestion&, std::chrono::milliseconds) override {
        return {ConsentAnswer::noDesktop, false};
    }
    ConsentAnswer confirm(const OperationQuestion&, std::chrono::milliseconds) override {
        return unattendedAllow_ ? ConsentAnswer::allow : ConsentAnswer::noDesktop;
    }

private:
    bool unattendedAllow_;
};

}  // namespace lumivane
