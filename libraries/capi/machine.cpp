/*
 * Collects facts about the machine as text and finds the library's own configuration. Most
 * functions fall back step by step when a source is missing, so they give a usable default instead
 * of throwing. storeFolder builds on libraryFolder, which locates the install.ini beside the
 * library, and on the home folder for its default.
 */
#include "machine.h"

#include <cstdio>
#include <memory>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace lumivane::capi {

std::string osName()
{
    if (auto text = readWholeFile("/etc/os-release")) {
        const std::string key = "PRETTY_NAME=";
        size_t at = text->find(key);
        // The key must start a line, so that a longer key ending in the same letters is not taken
        // for it.
        if (at != std::string::npos && (at == 0 || (*text)[at - 1] == '\n')) {
            // For PRETTY_NAME="Debian" at offset 0 the newline is at 20, and 20 - 0 - 12 leaves
            // the 8 characters with quotes. Without a newline the count is huge and substr stops
            // at the end of the text.
            std::string value = text->substr(at + key.size(), text->find('\n', at) - at - key.size());
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            if (!value.empty()) return value;
        }
    }
    const std::string kernel = kernelNameAndRelease();
    return kernel.empty() ? "Linux" : kernel;
}

std::string userHome() { return homeFolder(); }

std::string macAddress()
{
    const auto address = firstHardwareAddress();
    if (!address) return {};
    const auto& a = *address;
    // Six pairs of digits, five dashes and the closing NUL make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

std::string libraryFolder()
{
    // The agent loads a private copy of the library; this is the path it was copied from.
    const std::string path = libraryPathOf(reinterpret_cast<const void*>(&libraryFolder));
    if (path.empty()) return {};
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string storeFolder()
{
    std::string value = getProfileString(joinPath(libraryFolder(), "install.ini"), "CapiComponent", "store", "", 4096);
    // Only the "sql:" prefix is removed; a value of just "sql:" becomes empty and falls through to
    // the default.
    if (value.rfind("sql:", 0) == 0) value = value.substr(4);
    if (!value.empty()) return value;
    return joinPath(homeFolder(), ".pki/nssdb");
}

}  // namespace lumivane::capi
