// Who a session belongs to: the page origin that opened it. The request's Origin header names it
// as the browser sent it; a request without the header (a navigation, an image, a program) is an
// owner of its own, "no origin", and "null" (a sandboxed frame, a file) is an origin like others.
#pragma once

#include <optional>
#include <string>

namespace lumivane {

class SessionOwner {
public:
    // "No origin".
    SessionOwner() = default;
    explicit SessionOwner(std::string origin) : origin_(std::move(origin)) {}

    bool operator==(const SessionOwner&) const = default;

    bool hasOrigin() const { return origin_.has_value(); }
    // The Origin header's value; empty for "no origin".
    const std::string& origin() const;
    // Bytes that name this owner and no other (device keys are kept under them): "none", or
    // "origin:" and the header's value.
    std::string identity() const;

private:
    std::optional<std::string> origin_;
};

}  // namespace lumivane
