// The agent with its Windows desktop shell.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/handle.h"
#include "shell/info_options.h"
#include "shell/win32/application.h"

namespace {

// The command line's words, for --help and --version (which are ASCII: a word with other
// characters is no option and is kept only as its ASCII part).
std::vector<std::string> wordsOf(std::wstring_view arguments) {
    std::vector<std::string> words(1);
    for (const wchar_t c : arguments) {
        if (c == L' ' || c == L'\t') {
            if (!words.back().empty()) words.emplace_back();
        } else if (c < 0x80) {
            words.back() += static_cast<char>(c);
        } else {
            words.back() += '?';
        }
    }
    return words;
}

// A windows program has no console of its own: the text goes to the standard output it was given
// (a redirection), else to the console of the program that started it.
void printOut(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    lumivane::windows::UniqueHandle console;
    if ((!out || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        console = lumivane::windows::UniqueHandle(
            CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        out = console.get();
    }
    DWORD written = 0;
    if (out && out != INVALID_HANDLE_VALUE) WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR arguments, int) {
    const std::wstring_view commandLine = arguments ? arguments : L"";
    const std::vector<std::string> words = wordsOf(commandLine);
    const std::vector<std::string_view> views(words.begin(), words.end());
    if (const auto text = lumivane::infoOptionText(views)) {
        printOut(*text);
        return 0;
    }
    return lumivane::win32::runApplication(instance, arguments ? arguments : L"");
}
