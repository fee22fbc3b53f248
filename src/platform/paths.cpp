#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace lumivane {
namespace {

std::string envOr(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

}  // namespace

std::string programPath() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

std::string programFolder() {
    const std::string path = programPath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string programName() {
    const std::string path = programPath();
    return path.substr(path.rfind('/') + 1);
}

std::string tempFolder() {
    std::string folder = envOr("TMPDIR", "/tmp");
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string documentsFolder() { return envOr("XDG_DOCUMENTS_DIR", joinPath(homeFolder(), "Documents")); }

std::string runtimeFolder() {
    const std::string runtime = envOr("XDG_RUNTIME_DIR", "");
    struct stat st{};
    if (!runtime.empty() && ::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
    std::string temp = tempFolder();
    temp.pop_back();
    return temp;
}

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    out += name;
    return out;
}

}  // namespace lumivane
