/*
 * Converts text between UTF-8 and UTF-16 through the system's own calls; the error texts and
 * loader paths are built on those two conversions. Each conversion calls the system twice, first
 * to measure the output and then to fill a string of exactly that size.
 */
#include "platform/windows/wide.h"

#include <windows.h>

namespace lumivane::windows {

std::wstring widen(std::string_view utf8) {
    // The system call treats a length of 0 as an error, so empty text is answered before it.
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int chars = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), chars);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = static_cast<int>(utf16.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::string errorText(unsigned long code) {
    wchar_t* text = nullptr;
    const DWORD chars = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                           FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // A code without a system text gives 0 characters, so 12345 would read "error 12345"; `text`
    // is then still null, which LocalFree accepts.
    std::string out = chars ? narrow(std::wstring_view(text, chars)) : "error " + std::to_string(code);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

std::wstring nativePath(std::string_view path) {
    std::wstring out = widen(path);
    for (wchar_t& c : out) {
        if (c == L'/') c = L'\\';
    }
    return out;
}

}  // namespace lumivane::windows
