// The platform provider against a simulated TPM: keys are made inside the TPM, the key file
// holds only the TPM's wrapped blob, and signatures verify with plain OpenSSL.
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/scoped_environment.h"
#include "tpm/device_key_store.h"
#include "tpm/software_tpm.h"
#include "tpm/tpm_test_support.h"

namespace lumivane {
namespace {

using tpmtest::signatureVerifies;

class PlatformKeyStore : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = tpmtest::SoftwareTpm::skipReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        tpm = std::make_unique<tpmtest::SoftwareTpm>(folder / "tpm-state");
        ASSERT_TRUE(tpm->start()) << "swtpm did not start";
        // The tpm2 provider reads its connection from here when it is loaded.
        environment.set("TPM2OPENSSL_TCTI", tpm->tcti());
    }

    std::unique_ptr<DeviceKeyStore> openStore(int32_t choice = kPlatformProviderChoice) {
        auto store = std::make_unique<DeviceKeyStore>(DeviceKeyStoreOptions{folder / "keys", true});
        EXPECT_EQ(store->openProvider(choice), keyResult::done);
        return store;
    }

    test::TempFolder folder;
    std::unique_ptr<tpmtest::SoftwareTpm> tpm;
    test::ScopedEnvironment environment;
};

TEST_F(PlatformKeyStore, MakesTpmKeysThatSignForAnyVerifier) {
    std::string publicKey;
    {
        auto store = openStore();
        ASSERT_EQ(store->createKey("device"), keyResult::done);
        publicKey = store->publicKey();
        ASSERT_EQ(store->selectSignerKey("device"), keyResult::done);
        ASSERT_EQ(store->signData("hello"), keyResult::done);
        EXPECT_TRUE(signatureVerifies(publicKey, "hello", store->signature()));
    }
    // The file holds the TPM's wrapped key, not a private key OpenSSL could use on its own.
    const std::string file = test::readText(folder / "keys/tpm-646576696365.key");
    EXPECT_EQ(file.rfind("-----BEGIN TSS2 PRIVATE KEY-----", 0), 0u) << file.substr(0, 40);

    // A later session finds the same key.
    auto later = openStore();
    ASSERT_EQ(later->selectSignerKey("device"), keyResult::done);
    EXPECT_EQ(later->publicKey(), publicKey);
    ASSERT_EQ(later->signData("later"), keyResult::done);
    EXPECT_TRUE(signatureVerifies(publicKey, "later", later->signature()));
}

TEST_F(PlatformKeyStore, EachProviderKeepsItsOwnKeys) {
    auto platform = openStore(kPlatformProviderChoice);
    auto software = openStore(kSoftwareProviderChoice);
    ASSERT_EQ(platform->createKey("device"), keyResult::done);
    ASSERT_EQ(software->createKey("device"), keyResult::done);
    EXPECT_NE(platform->publicKey(), software->publicKey());
    EXPECT_EQ(software->selectSignerKey("platform only"), keyResult::keyUnavailable);

    // One store may switch provider; the same name then names the other provider's key.
    const std::string platformKey = platform->publicKey();
    ASSERT_EQ(platform->openProvider(kSoftwareProviderChoice), keyResult::done);
    ASSERT_EQ(platform->selectSignerKey("device"), keyResult::done);
    EXPECT_EQ(platform->publicKey(), software->publicKey());
    ASSERT_EQ(platform->openProvider(kPlatformProviderChoice), keyResult::done);
    ASSERT_EQ(platform->selectSignerKey("device"), keyResult::done);
    EXPECT_EQ(platform->publicKey(), platformKey);
}

TEST_F(PlatformKeyStore, ASignatureTheTpmCannotMakeIsReported) {
    auto store = openStore();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    ASSERT_EQ(store->selectSignerKey("device"), keyResult::done);
    ASSERT_EQ(store->signData("before"), keyResult::done);
    tpm->stop();

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(store->signData("after"), keyResult::keyUnavailable);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error signing data.\n");
    EXPECT_EQ(store->signature(), "");
}

TEST_F(PlatformKeyStore, NoTpmMeansNoProvider) {
    tpm->stop();
    DeviceKeyStore store({folder / "keys", true});
    EXPECT_EQ(store.openProvider(kPlatformProviderChoice), keyResult::providerUnavailable);
    EXPECT_EQ(store.createKey("device"), keyResult::keyNotReplaced);
}

}  // namespace
}  // namespace lumivane
