// The agent with its Windows desktop shell.
#include <windows.h>

#include "shell/win32/application.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR arguments, int) {
    return lumivane::win32::runApplication(instance, arguments ? arguments : L"");
}
