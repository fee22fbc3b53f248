// The three identity texts a web page may read: the MAC address of the first network adapter,
// the machine's UUID and the chassis type. On Linux they come from sysfs; the readers take the
// sysfs root so that tests can point them at a captured tree. On Windows they come from the
// system's adapter list and its identity queries (platform/machine.h), and the root is not used.
// An empty text means that nothing could be read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

inline constexpr std::string_view kSysfsRoot = "/sys";

// What sysfs tells about one network interface (/sys/class/net/<name>/...).
struct NetInterfaceRecord {
    std::string name;
    int32_t ifIndex = 0;
    int32_t type = 0;         // ARPHRD_* of the "type" file; 772 is the loopback
    std::string address;      // the "address" file, e.g. "02:fc:00:00:00:01\n"
};

// Two lower-case digits per byte, ":" between bytes and a line feed after the last;
// no bytes give an empty text (and no line feed).
std::string formatMacAddress(std::span<const uint8_t> address);

// The address bytes of an "address" file ("aa:bb:..." with or without a line end);
// nullopt for any other text.
std::optional<std::vector<uint8_t>> parseHardwareAddress(std::string_view text);

// The MAC text of the first interface, in interface-index order, that is not the loopback and
// has a hardware address that is not all zero bytes; empty when there is none.
std::string pickMacAddress(std::vector<NetInterfaceRecord> interfaces);

// The chassis text from what the query gave: nullopt (it could not be read) gives an empty
// text, an empty output gives "1", otherwise the first "{" and then the first "}" are removed.
std::string chassisTypeText(const std::optional<std::string>& output);

std::string readMacAddress(std::string_view sysRoot = kSysfsRoot);
// The product_uuid file as it stands, line end included.
std::string readMachineUuid(std::string_view sysRoot = kSysfsRoot);
std::string readChassisType(std::string_view sysRoot = kSysfsRoot);

}  // namespace lumivane
