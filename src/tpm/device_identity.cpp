/*
 * Builds the identity texts from one of two sources: each reader asks machineIdentityInSysfs()
 * first, then either reads files under the given root or turns to the adapter list and identity
 * queries. Adapter addresses from both sources end in formatMacAddress, so the text has one form.
 * Failed reads end as empty texts, not errors, and no state is kept between calls.
 */
#include "tpm/device_identity.h"

#include <algorithm>

#include "common/hex.h"
#include "common/numbers.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/paths.h"

namespace lumivane {
namespace {

constexpr int32_t kLoopbackType = 772;  // ARPHRD_LOOPBACK

std::string trimLineEnd(std::string_view text) { return std::string(trimmedEnd(text, "\r\n")); }

bool isUsableAddress(const NetInterfaceRecord& record) {
    if (record.type == kLoopbackType) return false;
    const auto bytes = parseHardwareAddress(record.address);
    return bytes && std::any_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b != 0; });
}

// A file that cannot be read counts as empty text. An interface without a readable address
// therefore still becomes a record, and isUsableAddress drops it later.
NetInterfaceRecord readInterface(const std::string& folder, const std::string& name) {
    const auto field = [&](const char* file) { return readWholeFile(joinPath(folder, file)).value_or(std::string()); };
    NetInterfaceRecord record;
    record.name = name;
    record.ifIndex = readDecimal(std::string_view(field("ifindex")));
    record.type = readDecimal(std::string_view(field("type")));
    record.address = field("address");
    return record;
}

std::vector<NetInterfaceRecord> readInterfaces(std::string_view sysRoot) {
    std::vector<NetInterfaceRecord> records;
    const std::string folder = joinPath(sysRoot, "class/net");
    for (const std::string& name : folderEntries(folder).value_or(std::vector<std::string>{}))
        records.push_back(readInterface(joinPath(folder, name), name));
    return records;
}

std::optional<std::string> readDmiFile(std::string_view sysRoot, std::string_view name) {
    return readWholeFile(joinPath(joinPath(sysRoot, "class/dmi/id"), name));
}

void eraseFirst(std::string& text, char c) {
    const auto at = text.find(c);
    if (at != std::string::npos) text.erase(at, 1);
}

}  // namespace

std::string formatMacAddress(std::span<const uint8_t> address) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < address.size(); ++i) {
        if (i > 0) text += ':';
        text += digits[address[i] >> 4];
        text += digits[address[i] & 0x0F];
    }
    if (!text.empty()) text += '\n';
    return text;
}

// n bytes take 3n - 1 characters, so the length must leave 2 when divided by 3:
// "02:fc:00:00:00:01" has 17. Every third character must be a colon; the rest are gathered as
// "02fc00000001" for decoding.
std::optional<std::vector<uint8_t>> parseHardwareAddress(std::string_view text) {
    const std::string line = trimLineEnd(text);
    if (line.empty() || line.size() % 3 != 2) return std::nullopt;
    std::string digits;
    for (size_t i = 0; i < line.size(); ++i) {
        if (i % 3 == 2) {
            if (line[i] != ':') return std::nullopt;
        } else {
            digits += line[i];
        }
    }
    return hexDecode(digits);
}

// Taken by value because it is sorted here. The stable sort keeps records with equal indexes in
// the order given.
std::string pickMacAddress(std::vector<NetInterfaceRecord> interfaces) {
    std::stable_sort(interfaces.begin(), interfaces.end(),
                     [](const auto& a, const auto& b) { return a.ifIndex < b.ifIndex; });
    for (const auto& record : interfaces) {
        // The dereference relies on isUsableAddress having parsed this same text successfully.
        if (isUsableAddress(record)) return formatMacAddress(*parseHardwareAddress(record.address));
    }
    return {};
}

// Only one brace of each kind goes: "{3}" becomes "3", while "{{3}}" becomes "{3}". Text without
// braces, line end included, passes unchanged.
std::string chassisTypeText(const std::optional<std::string>& output) {
    if (!output) return {};
    if (output->empty()) return "1";
    std::string text = *output;
    eraseFirst(text, '{');
    eraseFirst(text, '}');
    return text;
}

std::string readMacAddress(std::string_view sysRoot) {
    if (!machineIdentityInSysfs()) {
        const auto address = firstAdapterAddress();
        return address ? formatMacAddress(*address) : std::string();
    }
    return pickMacAddress(readInterfaces(sysRoot));
}

std::string readMachineUuid(std::string_view sysRoot) {
    if (!machineIdentityInSysfs()) return runIdentityQuery(IdentityQuery::machineUuid).value_or(std::string());
    return readDmiFile(sysRoot, "product_uuid").value_or(std::string());
}

std::string readChassisType(std::string_view sysRoot) {
    // The optional is handed on as it is, because chassisTypeText treats a failed read and an
    // empty output differently.
    if (!machineIdentityInSysfs()) return chassisTypeText(runIdentityQuery(IdentityQuery::chassisType));
    return chassisTypeText(readDmiFile(sysRoot, "chassis_type"));
}

}  // namespace lumivane
