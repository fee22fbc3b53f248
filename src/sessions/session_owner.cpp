/*
 * Tells a missing origin from an empty one in identity(): "none" against "origin:"; origin()
 * returns empty text for both.
 */
#include "sessions/session_owner.h"

namespace lumivane {

const std::string& SessionOwner::origin() const {
    static const std::string none;
    return origin_ ? *origin_ : none;
}

std::string SessionOwner::identity() const { return origin_ ? "origin:" + *origin_ : "none"; }

}  // namespace lumivane
