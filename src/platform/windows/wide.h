// Text at the Windows API boundary: the agent's UTF-8 strings and the system's UTF-16 ones.
#pragma once

#include <string>
#include <string_view>

namespace lumivane::windows {

// UTF-8 to UTF-16 for the wide calls (invalid bytes become U+FFFD, as the system converts them).
std::wstring widen(std::string_view utf8);
// UTF-16 from the system to UTF-8.
std::string narrow(std::wstring_view utf16);
// The system's text for an error code, without its trailing line break.
std::string errorText(unsigned long code);
// `path` with every "/" turned into "\", for calls that take no forward slashes (the loader).
std::wstring nativePath(std::string_view path);

}  // namespace lumivane::windows
