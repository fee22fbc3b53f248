// Asking the user through Debian's pinentry over its Assuan protocol (standard input and
// output), so that the PIN never passes through the web page.
#pragma once

#include <optional>
#include <string>

namespace lumivane::pkcs11 {

struct PinentryRequest {
    std::string program;      // full path, or a name searched in PATH
    std::string title;
    std::string description;  // may hold line breaks
    std::string prompt;
    std::string error;        // shown above the entry (a previous wrong PIN), may be empty
};

enum class PinentryOutcome { entered, cancelled, failed };

struct PinentryAnswer {
    PinentryOutcome outcome = PinentryOutcome::failed;
    std::string text;     // the entered text; the caller wipes it after use
    std::string problem;  // for `failed`: what went wrong, never the entry
};

// Runs the program (never through a shell) and asks for one entry with GETPIN.
PinentryAnswer askPinentry(const PinentryRequest& request);

// Assuan percent-escaping of a parameter ("%", CR, LF and other control characters).
std::string assuanEscape(const std::string& text);
// The inverse, for data lines; nullopt for a malformed escape.
std::optional<std::string> assuanUnescape(const std::string& text);

}  // namespace lumivane::pkcs11
