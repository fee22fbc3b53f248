#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <map>
#include <thread>

#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace lumivane {
namespace {

using windows::UniqueHandle;
using windows::widen;

// One argument quoted so that the C runtime's command-line parser gives it back unchanged:
// backslashes double only before a quote (and before the closing quote).
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring commandLine(const SpawnRequest& request) {
    std::wstring line = quoted(widen(request.program));
    for (const std::string& argument : request.arguments) line += L" " + quoted(widen(argument));
    return line;
}

// The agent's environment with the request's variables set, as a sorted block of
// "NAME=value\0" entries ending with an empty one. Names compare without regard to case.
std::wstring environmentBlock(const SpawnRequest& request) {
    struct NoCase {
        bool operator()(const std::wstring& a, const std::wstring& b) const {
            return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
        }
    };
    std::map<std::wstring, std::wstring, NoCase> variables;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry; entry += wcslen(entry) + 1) {
            const std::wstring text(entry);
            // Entries such as "=C:=C:\dir" keep their leading "=" as part of the name.
            const size_t equals = text.find(L'=', 1);
            if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        FreeEnvironmentStringsW(current);
    }
    for (const auto& [name, value] : request.environment) variables[widen(name)] = widen(value);
    std::wstring block;
    for (const auto& [name, value] : variables) {
        block += name + L"=" + value;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

UniqueHandle nullDevice(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return UniqueHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                    nullptr));
}

// Starts the program without a console window, with the given standard handles (inherited:
// only these are handed to the child). Null handles when it cannot start.
PROCESS_INFORMATION start(const SpawnRequest& request, HANDLE input, HANDLE output, HANDLE error) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    std::wstring line = commandLine(request);
    std::wstring environment = environmentBlock(request);
    const std::wstring program = widen(request.program);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                        &process))
        return {};
    return process;
}

}  // namespace

void endProcessNow(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // ExitProcess would still run every library's detach code, under the running call.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    for (;;) ::Sleep(INFINITE);  // TerminateProcess of the own process does not return
}

std::optional<ProcessId> startDetached(const SpawnRequest& request) {
    const UniqueHandle input = nullDevice(GENERIC_READ);
    const UniqueHandle output = nullDevice(GENERIC_WRITE);
    const HANDLE out = request.quiet ? output.get() : GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = request.quiet ? output.get() : GetStdHandle(STD_ERROR_HANDLE);
    const PROCESS_INFORMATION process = start(request, input.get(), out, err);
    if (process.hProcess == nullptr) return std::nullopt;
    CloseHandle(process.hThread);
    // Windows keeps no zombies, but the process handle is ours to close once the program ends.
    std::thread([handle = process.hProcess] {
        WaitForSingleObject(handle, INFINITE);
        CloseHandle(handle);
    }).detach();
    return static_cast<ProcessId>(process.dwProcessId);
}

ProgramRun runToEnd(const SpawnRequest& request) {
    ProgramRun run;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
    const UniqueHandle reader(readEnd);
    UniqueHandle writer(writeEnd);
    // Only the write end goes to the child.
    SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    const UniqueHandle input = nullDevice(GENERIC_READ);
    const PROCESS_INFORMATION process = start(request, input.get(), writer.get(), writer.get());
    writer.reset();
    if (process.hProcess == nullptr) return run;
    const UniqueHandle child(process.hProcess);
    CloseHandle(process.hThread);
    run.started = true;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
    WaitForSingleObject(child.get(), INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(child.get(), &code)) run.status = static_cast<int>(code);
    return run;
}

}  // namespace lumivane
