// The machine's identity on Windows: the first adapter of the system's adapter list, and the
// output of PowerShell's WMI queries, as a page reads them through the TPM methods.
#include "tpm/device_identity.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/machine.h"
#include "platform/windows/wine.h"

namespace lumivane {
namespace {

TEST(WindowsDeviceIdentity, TheMacAddressIsTheFirstAdaptersAddress) {
    ASSERT_FALSE(machineIdentityInSysfs());
    const auto address = firstAdapterAddress();
    if (!address) {
        EXPECT_EQ(readMacAddress(), "") << "no adapter list, no text";
        return;
    }
    const std::string text = readMacAddress();
    EXPECT_EQ(text, formatMacAddress(*address));
    if (address->size() == 6) {
        EXPECT_TRUE(std::regex_match(text, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}\n"))) << text;
    }
}

// The system's PowerShell runs the queries (wine has one too, which prints nothing); the UUID
// text is its output as it stands, and the chassis text that output without its braces.
TEST(WindowsDeviceIdentity, TheQueriesOutputReachesThePage) {
    const auto uuid = runIdentityQuery(IdentityQuery::machineUuid);
    const auto chassis = runIdentityQuery(IdentityQuery::chassisType);
    ASSERT_TRUE(uuid && chassis) << "PowerShell did not start";
    EXPECT_EQ(readMachineUuid(), *uuid);
    EXPECT_EQ(readChassisType(), chassisTypeText(chassis));
    if (windows::underWine()) return;
    // Windows 11 24H2 and later install WMIC only on demand; PowerShell's complaint about it is
    // then the text, as the query printed it.
    if (uuid->find("wmic") != std::string::npos) GTEST_SKIP() << "this Windows has no WMIC: " << *uuid;
    EXPECT_TRUE(std::regex_search(*uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << *uuid;
    EXPECT_TRUE(std::regex_search(readChassisType(), std::regex("^[0-9]+")));
}

}  // namespace
}  // namespace lumivane
