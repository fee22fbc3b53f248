/*
 * Builds one version line by plain concatenation, so `verInfo` must bring its own separator.
 */
#include "shell/desktop_texts.h"

namespace lumivane::desktop {

std::string aboutVersionText(const std::string& verInfo, const std::string& productVersion, bool traditionalChinese) {
    return traditionalChinese ? verInfo + productVersion : "Version: " + productVersion;
}

}  // namespace lumivane::desktop
