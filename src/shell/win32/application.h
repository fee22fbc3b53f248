// The Windows program: one running copy per logon session, the frame with its hidden window, log
// window and tray icon (none with NOTRAY), the message loop, and at the end the restart, if one
// was asked.
#pragma once

#include <windows.h>

#include <string_view>

namespace lumivane::win32 {

// Runs the agent to its end; `arguments` is the command line after the program's name. Returns
// the process's exit code.
int runApplication(HINSTANCE instance, std::wstring_view arguments);

}  // namespace lumivane::win32
