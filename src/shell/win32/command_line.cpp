/*
 * Folds only a to z, whatever the locale, then searches for the word, so "-noTray" and "NOTRAYS"
 * both match.
 */
#include "shell/win32/command_line.h"

#include <string>

namespace lumivane::win32 {

bool noTrayOption(std::wstring_view arguments) {
    std::wstring upper(arguments);
    for (wchar_t& c : upper) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return upper.find(L"NOTRAY") != std::wstring::npos;
}

}  // namespace lumivane::win32
