#include "tpm/device_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/agent_process.h"
#include "tpm/tpm_test_support.h"

namespace lumivane {
namespace {

TEST(FormatMacAddress, LowerCaseDigitsColonsAndALineFeed) {
    EXPECT_EQ(formatMacAddress(std::vector<uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "00:1a:2b:3c:4d:5e\n");
    EXPECT_EQ(formatMacAddress(std::vector<uint8_t>{0xFF}), "ff\n");
    EXPECT_EQ(formatMacAddress({}), "");
}

TEST(ParseHardwareAddress, ReadsTheSysfsForm) {
    const struct {
        const char* text;
        std::optional<std::vector<uint8_t>> bytes;
    } cases[] = {
        {"02:fc:00:00:00:01\n", std::vector<uint8_t>{0x02, 0xFC, 0x00, 0x00, 0x00, 0x01}},
        {"AA:bb:01:02:03:04", std::vector<uint8_t>{0xAA, 0xBB, 0x01, 0x02, 0x03, 0x04}},
        // InfiniBand addresses have 20 bytes.
        {"00:00:01:07:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:1b:2c\n",
         std::vector<uint8_t>{0x00, 0x00, 0x01, 0x07, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xC9, 0x03, 0x00, 0x0A, 0x1B, 0x2C}},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"02:fc:00:00:00:0", std::nullopt},
        {"02-fc-00-00-00-01", std::nullopt},
        {"0g:fc:00:00:00:01", std::nullopt},
        {"02::c00:00:00:01", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseHardwareAddress(c.text), c.bytes);
    }
}

// As this machine's sysfs showed them, listed in directory order rather than index order.
std::vector<NetInterfaceRecord> capturedInterfaces() {
    return {
        {"eth0", 4, 1, "02:fc:00:00:00:01\n"},
        {"lo", 1, 772, "00:00:00:00:00:00\n"},
        {"ifb1", 3, 1, "96:48:82:6c:6a:80\n"},
        {"ifb0", 2, 1, "66:08:10:cd:a4:c4\n"},
    };
}

TEST(PickMacAddress, TakesTheLowestIndexThatHasAnAddress) {
    EXPECT_EQ(pickMacAddress(capturedInterfaces()), "66:08:10:cd:a4:c4\n");

    auto interfaces = capturedInterfaces();
    interfaces[3].address = "00:00:00:00:00:00\n";  // ifb0 without an address of its own
    interfaces[2].address = "";                        // ifb1 with none at all (a tunnel)
    EXPECT_EQ(pickMacAddress(interfaces), "02:fc:00:00:00:01\n");

    // A loopback is skipped even with a nonzero address.
    EXPECT_EQ(pickMacAddress({{"lo", 1, 772, "02:00:00:00:00:01\n"}}), "");
    EXPECT_EQ(pickMacAddress({}), "");
}

TEST(ChassisTypeText, RemovesOneBracePairAndAnswersOneForNothing) {
    const struct {
        std::optional<std::string> output;
        std::string text;
    } cases[] = {
        {"{10}  \r\n", "10  \r\n"},
        {"10\n", "10\n"},
        {"{3, 10}\n", "3, 10\n"},
        {"}x{", "x"},
        {"{{9}}", "{9}"},
        {"", "1"},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.value_or("(unreadable)"));
        EXPECT_EQ(chassisTypeText(c.output), c.text);
    }
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

TEST(IdentityReaders, ReadACapturedSysfsTree) {
    test::TempFolder root;
    const std::filesystem::path sys = root.path();
    const struct {
        const char* name;
        const char* index;
        const char* type;
        const char* address;
    } interfaces[] = {
        {"lo", "1\n", "772\n", "00:00:00:00:00:00\n"},
        {"sit0", "2\n", "776\n", "00:00:00:00\n"},
        {"enp3s0", "3\n", "1\n", "00:1a:2b:3c:4d:5e\n"},
        {"wlan0", "4\n", "1\n", "00:1a:2b:3c:4d:5f\n"},
    };
    for (const auto& i : interfaces) {
        writeFile(sys / "class/net" / i.name / "ifindex", i.index);
        writeFile(sys / "class/net" / i.name / "type", i.type);
        writeFile(sys / "class/net" / i.name / "address", i.address);
    }
    writeFile(sys / "class/dmi/id/product_uuid", "4c4c4544-0042-3510-8051-b7c04f4e3732\n");
    writeFile(sys / "class/dmi/id/chassis_type", "10\n");

    EXPECT_EQ(readMacAddress(root.path()), "00:1a:2b:3c:4d:5e\n");
    EXPECT_EQ(readMachineUuid(root.path()), "4c4c4544-0042-3510-8051-b7c04f4e3732\n");
    EXPECT_EQ(readChassisType(root.path()), "10\n");

    writeFile(sys / "class/dmi/id/chassis_type", "");
    EXPECT_EQ(readChassisType(root.path()), "1");
}

TEST(IdentityReaders, AnswerEmptyTextsWhenNothingCanBeRead) {
    test::TempFolder root;
    EXPECT_EQ(readMacAddress(root.path()), "");
    EXPECT_EQ(readMachineUuid(root.path()), "");
    EXPECT_EQ(readChassisType(root.path()), "");
}

}  // namespace
}  // namespace lumivane
