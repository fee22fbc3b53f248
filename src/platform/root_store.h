// The current user's store of trusted root certificates on Windows ("Root" of the current user),
// which Edge and Chrome trust, and which Firefox imports third-party roots from by default.
// Windows asks the user once before a root goes into it; removing one asks again.
#pragma once

#ifdef _WIN32

#include <optional>
#include <string>
#include <string_view>

namespace lumivane {

enum class RootStoreChange {
    added,    // the certificate went in
    present,  // it was there already: nothing changed
    removed,  // it was there and was taken out
    absent,   // it was not there: nothing changed
    failed,   // the store could not be opened or changed (the user declined, or the system refused)
};

// `der`: one certificate in DER form. `error` (when given) receives the system's error code of a
// failure.
RootStoreChange addUserRootCertificate(std::string_view der, unsigned long* error = nullptr);
RootStoreChange removeUserRootCertificate(std::string_view der, unsigned long* error = nullptr);
// Whether the store holds the certificate; nullopt when the store cannot be opened.
std::optional<bool> userRootHoldsCertificate(std::string_view der);

// The words of a change for a log line ("added", "already there", ...).
std::string rootStoreChangeText(RootStoreChange change);

}  // namespace lumivane

#endif
