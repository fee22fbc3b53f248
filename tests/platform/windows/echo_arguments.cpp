// Prints each argument as the C runtime parsed it (the wide form, written as UTF-8), one per
// line between "<" and ">", then the variable LUMIVANE_ECHO (or "unset"), and exits with the
// length of that variable: what the process tests compare with what they asked to start.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void printUtf8(const wchar_t* text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        std::fputs("<", stdout);
        printUtf8(argv[i]);
        std::fputs(">\n", stdout);
    }
    const wchar_t* echo = _wgetenv(L"LUMIVANE_ECHO");
    printUtf8(echo ? echo : L"unset");
    std::fputs("\n", stdout);
    return echo ? static_cast<int>(wcslen(echo)) : 0;
}
