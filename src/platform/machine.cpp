/*
 * Answers questions about the Linux machine, the process and the user's locale from system calls
 * and environment variables, keeping nothing between calls. The desktop check picks one locale
 * variable and leaves the parsing of its value to isTraditionalChineseLocale. The two identity
 * queries have no answer here, which agrees with machineIdentityInSysfs being true.
 */
#include "platform/machine.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/text.h"

namespace lumivane {

std::string kernelNameAndRelease() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return std::string(u.sysname) + " " + u.release;
}

std::optional<std::array<uint8_t, 6>> firstHardwareAddress() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    // Frees the whole list on each return below; `ifa` and `ll` point into it, so the address is
    // copied out before returning.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
        // An interface may have no address at all, so the null test comes first. Only an AF_PACKET
        // entry may be read as a sockaddr_ll.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        if (ll->sll_halen != 6) continue;
        std::array<uint8_t, 6> address{};
        std::copy(ll->sll_addr, ll->sll_addr + 6, address.begin());
        if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) continue;
        return address;
    }
    return std::nullopt;
}

bool machineIdentityInSysfs() { return true; }

std::optional<std::string> runIdentityQuery(IdentityQuery) { return std::nullopt; }

std::optional<std::vector<uint8_t>> firstAdapterAddress() { return std::nullopt; }

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

bool processElevated() { return ::geteuid() == 0; }

bool isTraditionalChineseLocale(std::string_view localeName) {
    // language[_territory][.codeset][@modifier]
    const std::string name = toUpperAscii(std::string(localeName.substr(0, localeName.find('@'))));
    const size_t dot = name.find('.');
    // Without a dot, substr(0, npos) is the whole name, so "zh_TW" passes the first test and is
    // refused by the second: it names no codeset. "zh_TW.utf8@x" loses its modifier, splits at 5
    // and is accepted.
    if (name.substr(0, dot) != "ZH_TW" || dot == std::string::npos) return false;
    const std::string codeset = name.substr(dot + 1);
    return codeset == "UTF-8" || codeset == "UTF8";
}

bool isTraditionalChineseDesktop() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // The first variable that is not empty decides, even when its answer is false.
        if (value && *value) return isTraditionalChineseLocale(value);
    }
    return false;
}

}  // namespace lumivane
