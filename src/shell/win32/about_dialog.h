// The About box: a modal dialog (template 100) with the program's icon and the version line.
#pragma once

#include <windows.h>

#include <string>

namespace lumivane::win32 {

// Shows the box owned by `owner` with `versionText` (UTF-8, see desktop::aboutVersionText) on
// control 1007, and returns when it is closed.
void runAboutDialog(HINSTANCE instance, HWND owner, const std::string& versionText);

}  // namespace lumivane::win32
