#include "platform/machine.h"

// winsock2.h before windows.h (iphlpapi.h brings both).
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <vector>

#include "platform/process.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace lumivane {

// "Windows <major>.<minor>.<build>" as the kernel reports it: RtlGetVersion answers the real
// version, where GetVersionExW answers what the program's manifest claims to know.
std::string kernelNameAndRelease() {
    struct VersionInfo {
        ULONG size, major, minor, build, platform;
        WCHAR servicePack[128];
    };
    using RtlGetVersion = LONG(WINAPI*)(VersionInfo*);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return {};
    const auto getVersion = reinterpret_cast<RtlGetVersion>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    VersionInfo info{};
    info.size = sizeof info;
    if (getVersion == nullptr || getVersion(&info) != 0) return {};
    return "Windows " + std::to_string(info.major) + "." + std::to_string(info.minor) + "." + std::to_string(info.build);
}

namespace {

// The adapter list of GetAdaptersInfo (which lists no loopback adapter), in a buffer that holds
// its records; the first is at the start. Room for 16 adapters first, and as much as the system
// asks for when more exist. nullopt when the list cannot be read.
std::optional<std::vector<unsigned char>> adapterList() {
    ULONG size = 16 * sizeof(IP_ADAPTER_INFO);
    std::vector<unsigned char> buffer;
    DWORD result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size, 0);
        result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    if (result != ERROR_SUCCESS) return std::nullopt;
    return buffer;
}

// The WMI command-line query of each identity field, as PowerShell runs it; findstr drops the
// column heading.
const char* identityCommand(IdentityQuery query) {
    switch (query) {
    case IdentityQuery::machineUuid:
        return "wmic path Win32_ComputerSystemProduct get UUID | findstr /v  UUID";
    case IdentityQuery::chassisType:
        return "wmic systemenclosure get ChassisTypes | findstr /v  ChassisTypes";
    }
    return "";
}

// The system's PowerShell by its full path, so that no program of the same name found first in
// the current folder or the search path is run instead.
std::string powerShellPath() {
    wchar_t system[MAX_PATH] = {};
    const UINT chars = GetSystemDirectoryW(system, MAX_PATH);
    if (chars == 0 || chars >= MAX_PATH) return {};
    return windows::narrow(std::wstring_view(system, chars)) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

}  // namespace

bool machineIdentityInSysfs() { return false; }

std::optional<std::string> runIdentityQuery(IdentityQuery query) {
    const std::string powerShell = powerShellPath();
    if (powerShell.empty()) return std::nullopt;
    SpawnRequest request;
    request.program = powerShell;
    request.arguments = {"-Command", identityCommand(query)};
    ProgramRun run = runToEnd(request);
    if (!run.started) return std::nullopt;
    return std::move(run.output);
}

std::optional<std::vector<uint8_t>> firstAdapterAddress() {
    const auto buffer = adapterList();
    if (!buffer) return std::nullopt;
    const auto* first = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer->data());
    const size_t length = std::min<size_t>(first->AddressLength, sizeof first->Address);
    return std::vector<uint8_t>(first->Address, first->Address + length);
}

std::optional<std::array<uint8_t, 6>> firstHardwareAddress() {
    const auto buffer = adapterList();
    if (!buffer) return std::nullopt;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer->data()); adapter; adapter = adapter->Next) {
        if (adapter->AddressLength != 6 || adapter->Type == MIB_IF_TYPE_LOOPBACK) continue;
        std::array<uint8_t, 6> address{};
        std::copy(adapter->Address, adapter->Address + 6, address.begin());
        if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) continue;
        return address;
    }
    return std::nullopt;
}

uint32_t processId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

// Elevated: the token carries the administrators' full rights (User Account Control's elevation),
// not merely a member of the administrators' group with a filtered token.
bool processElevated() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    const windows::UniqueHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

bool isTraditionalChineseDesktop() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0) return false;
    return ::_wcsicmp(name, L"zh-TW") == 0 && ::GetACP() == 950;
}

}  // namespace lumivane
