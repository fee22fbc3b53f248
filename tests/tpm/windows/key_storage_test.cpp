// Device keys in the system's own key store through NCrypt, on the machine the test runs on. Wine
// keeps no persisted ECDSA keys, so under wine the cycle stops at the first call it lacks and the
// test says so; on Windows it makes, uses, replaces and deletes a key of the current user.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/key_storage.h"
#include "platform/windows/wine.h"
#include "tpm/device_key_store.h"
#include "tpm/system_keys.h"
#include "tpm/tpm_test_support.h"

namespace lumivane {
namespace {

// A key name of this run alone, so that runs never meet each other's keys.
std::string uniqueName() {
    return "test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
}

class NCryptKeyStore : public ::testing::TestWithParam<int32_t> {
protected:
    void TearDown() override {
        // Nothing of the test stays in the user's store.
        if (storage && !name.empty()) storage->deleteKey(systemKeyStoreName(owner, name));
    }

    SystemKeyStorageKind kind() const {
        return GetParam() == kPlatformProviderChoice ? SystemKeyStorageKind::platform : SystemKeyStorageKind::software;
    }

    const std::string owner = "https://key-storage-test.example";
    std::string name;
    std::unique_ptr<SystemKeyStorage> storage;
};

TEST_P(NCryptKeyStore, MakesUsesAndReplacesAKeyOfTheUser) {
    ASSERT_TRUE(systemKeepsDeviceKeys());
    storage = openSystemKeyStorage(kind());
    if (!storage) {
        if (GetParam() == kPlatformProviderChoice) GTEST_SKIP() << "this machine's platform provider does not open (no TPM)";
        FAIL() << "the software key storage provider does not open";
    }

    DeviceKeyStore store({"", true}, owner);
    ASSERT_EQ(store.openProvider(GetParam()), keyResult::done);
    name = uniqueName();
    const int32_t created = store.createKey(name);
    if (created == keyResult::keyNotReplaced && windows::underWine())
        GTEST_SKIP() << "wine keeps no persisted ECDSA keys: proven on Windows only";
    ASSERT_EQ(created, keyResult::done);
    const std::string first = store.publicKey();

    ASSERT_EQ(store.selectSignerKey(name), keyResult::done);
    EXPECT_EQ(store.publicKey(), first);
    ASSERT_EQ(store.signData("signed in the store"), keyResult::done);
    EXPECT_TRUE(tpmtest::signatureVerifies(first, "signed in the store", store.signature()));

    ASSERT_EQ(store.createKey(name), keyResult::done);
    EXPECT_NE(store.publicKey(), first);

    // Another owner's page does not reach the key.
    DeviceKeyStore other({"", true}, "https://other.example");
    ASSERT_EQ(other.openProvider(GetParam()), keyResult::done);
    EXPECT_EQ(other.selectSignerKey(name), keyResult::keyUnavailable);

    EXPECT_EQ(storage->deleteKey(systemKeyStoreName(owner, name)), KeyDeletion::deleted);
    EXPECT_EQ(store.selectSignerKey(name), keyResult::keyUnavailable);
    name.clear();
}

INSTANTIATE_TEST_SUITE_P(Providers, NCryptKeyStore, ::testing::Values(kSoftwareProviderChoice, kPlatformProviderChoice),
                         [](const auto& info) { return info.param == kPlatformProviderChoice ? "platform" : "software"; });

TEST(NCryptKeyStorage, AnUnknownKeyIsNeitherOpenedNorDeleted) {
    const auto storage = openSystemKeyStorage(SystemKeyStorageKind::software);
    ASSERT_TRUE(storage);
    const std::string name = "lumivane-never-made-" + uniqueName();
    EXPECT_EQ(storage->openKey(name), nullptr);
    EXPECT_EQ(storage->deleteKey(name), KeyDeletion::absent);
}

}  // namespace
}  // namespace lumivane
