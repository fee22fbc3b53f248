#include "machine.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <cstdio>
#include <memory>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace lumivane::capi {

std::string osName()
{
    if (auto text = readWholeFile("/etc/os-release")) {
        const std::string key = "PRETTY_NAME=";
        size_t at = text->find(key);
        if (at != std::string::npos && (at == 0 || (*text)[at - 1] == '\n')) {
            std::string value = text->substr(at + key.size(), text->find('\n', at) - at - key.size());
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            if (!value.empty()) return value;
        }
    }
    struct utsname u {};
    if (uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release;
}

std::string userHome() { return homeFolder(); }

std::string macAddress()
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        if (ll->sll_halen != 6) continue;
        bool allZero = true;
        for (int i = 0; i < 6; ++i) allZero = allZero && ll->sll_addr[i] == 0;
        if (allZero) continue;
        char text[18];
        std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", ll->sll_addr[0], ll->sll_addr[1],
                      ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        return text;
    }
    return {};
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
    if (value.rfind("sql:", 0) == 0) value = value.substr(4);
    if (!value.empty()) return value;
    return joinPath(homeFolder(), ".pki/nssdb");
}

}  // namespace lumivane::capi
