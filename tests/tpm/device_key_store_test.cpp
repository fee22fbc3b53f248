#include "tpm/device_key_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "support/agent_process.h"
#include "tpm/key_formats.h"
#include "tpm/tpm_test_support.h"

namespace lumivane {
namespace {

using namespace std::string_view_literals;
using tpmtest::signatureVerifies;

class SoftwareKeyStore : public ::testing::Test {
protected:
    DeviceKeyStoreOptions options() const { return {folder / "keys", false}; }
    std::unique_ptr<DeviceKeyStore> openStore() {
        auto store = std::make_unique<DeviceKeyStore>(options());
        EXPECT_EQ(store->openProvider(kSoftwareProviderChoice), keyResult::done);
        return store;
    }

    test::TempFolder folder;
};

TEST_F(SoftwareKeyStore, ProviderChoices) {
    DeviceKeyStore store(options());
    const struct {
        int32_t choice;
        int32_t result;
    } cases[] = {
        {2, keyResult::unknownProvider},
        {-1, keyResult::unknownProvider},
        {kPlatformProviderChoice, keyResult::platformProviderDisabled},
        {kSoftwareProviderChoice, keyResult::done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        EXPECT_EQ(store.openProvider(c.choice), c.result);
    }
}

TEST_F(SoftwareKeyStore, RefusedChoicesOpenNothing) {
    DeviceKeyStore store(options());
    EXPECT_EQ(store.openProvider(2), keyResult::unknownProvider);
    EXPECT_EQ(store.openProvider(kPlatformProviderChoice), keyResult::platformProviderDisabled);
    EXPECT_EQ(store.createKey("device"), keyResult::keyNotReplaced);
    EXPECT_FALSE(std::filesystem::exists(folder / "keys"));
}

TEST_F(SoftwareKeyStore, AKeyFolderThatCannotBeMadeFailsTheProvider) {
    std::ofstream(folder / "file") << "not a folder";
    DeviceKeyStore store({folder / "file/keys", false});
    EXPECT_EQ(store.openProvider(kSoftwareProviderChoice), keyResult::providerUnavailable);
    EXPECT_EQ(store.createKey("device"), keyResult::keyNotReplaced);
}

TEST_F(SoftwareKeyStore, WithoutProviderOrSignerNothingIsMade) {
    DeviceKeyStore store(options());
    EXPECT_EQ(store.createKey("device"), keyResult::keyNotReplaced);
    EXPECT_EQ(store.selectSignerKey("device"), keyResult::keyUnavailable);
    EXPECT_EQ(store.signData("hello"), keyResult::keyUnavailable);
    EXPECT_EQ(store.publicKey(), "");
    EXPECT_EQ(store.signature(), "");
}

TEST_F(SoftwareKeyStore, MakesAKeyThatSignsForAnyVerifier) {
    auto store = openStore();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    const std::string publicKey = store->publicKey();
    const auto info = base64Decode(publicKey);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->size(), 91u);
    EXPECT_TRUE(std::equal(kP256PublicKeyInfoPrefix.begin(), kP256PublicKeyInfoPrefix.end(), info->begin()));

    ASSERT_EQ(store->selectSignerKey("device"), keyResult::done);
    EXPECT_EQ(store->publicKey(), publicKey);
    ASSERT_EQ(store->signData("hello"), keyResult::done);
    EXPECT_TRUE(signatureVerifies(publicKey, "hello", store->signature()));
    EXPECT_FALSE(signatureVerifies(publicKey, "hellO", store->signature()));
}

TEST_F(SoftwareKeyStore, SignsTheDataUpToItsFirstNul) {
    auto store = openStore();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    ASSERT_EQ(store->selectSignerKey("device"), keyResult::done);
    const struct {
        std::string_view data;
        std::string_view signedPart;
    } cases[] = {
        {""sv, ""sv},
        {"abc\0def"sv, "abc"sv},
        {"\0tail"sv, ""sv},
        {"\xE8\xA3\x9D\xE7\xBD\xAE"sv, "\xE8\xA3\x9D\xE7\xBD\xAE"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signedPart));
        ASSERT_EQ(store->signData(c.data), keyResult::done);
        EXPECT_TRUE(signatureVerifies(store->publicKey(), c.signedPart, store->signature()));
    }
    ASSERT_EQ(store->signData("abc\0def"sv), keyResult::done);
    EXPECT_FALSE(signatureVerifies(store->publicKey(), "abc\0def"sv, store->signature()));
}

TEST_F(SoftwareKeyStore, KeysOutliveTheStoreAndArePrivateFiles) {
    std::string publicKey;
    {
        auto store = openStore();
        ASSERT_EQ(store->createKey("device"), keyResult::done);
        publicKey = store->publicKey();
    }
    // Only the key file is left: no temporary file, nothing outside the folder.
    EXPECT_EQ(tpmtest::entries(folder.path()), (std::set<std::string>{"keys", "keys/sw-646576696365.key"}));
    struct stat st{};
    ASSERT_EQ(::stat((folder / "keys/sw-646576696365.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder / "keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto later = openStore();
    ASSERT_EQ(later->selectSignerKey("device"), keyResult::done);
    EXPECT_EQ(later->publicKey(), publicKey);
    ASSERT_EQ(later->signData("again"), keyResult::done);
    EXPECT_TRUE(signatureVerifies(publicKey, "again", later->signature()));
}

TEST_F(SoftwareKeyStore, CreatingAgainReplacesTheKey) {
    auto store = openStore();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    const std::string first = store->publicKey();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    const std::string second = store->publicKey();
    EXPECT_NE(first, second);

    auto other = openStore();
    ASSERT_EQ(other->selectSignerKey("device"), keyResult::done);
    EXPECT_EQ(other->publicKey(), second);
    ASSERT_EQ(other->signData("x"), keyResult::done);
    EXPECT_TRUE(signatureVerifies(second, "x", other->signature()));
    EXPECT_FALSE(signatureVerifies(first, "x", other->signature()));
}

TEST_F(SoftwareKeyStore, AnUnknownKeyLeavesNoSigner) {
    auto store = openStore();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    ASSERT_EQ(store->selectSignerKey("device"), keyResult::done);
    ASSERT_EQ(store->signData("x"), keyResult::done);

    EXPECT_EQ(store->selectSignerKey("nobody"), keyResult::keyUnavailable);
    EXPECT_EQ(store->signData("x"), keyResult::keyUnavailable);
    // The earlier signature stays: a refused call does not start a new one.
    EXPECT_FALSE(store->signature().empty());
}

TEST_F(SoftwareKeyStore, NamesStayInsideTheKeyFolder) {
    auto store = openStore();
    const std::string names[] = {"../escape", "a/b", "..", "/etc/x", std::string(10000, 'n'), "\xE8\xA3\x9D\xE7\xBD\xAE"};
    std::set<std::string> publicKeys;
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 20));
        ASSERT_EQ(store->createKey(name), keyResult::done);
        publicKeys.insert(store->publicKey());
        ASSERT_EQ(store->selectSignerKey(name), keyResult::done);
        ASSERT_EQ(store->signData("d"), keyResult::done);
        EXPECT_TRUE(signatureVerifies(store->publicKey(), "d", store->signature()));
    }
    EXPECT_EQ(publicKeys.size(), std::size(names));
    const auto entries = tpmtest::entries(folder.path());
    EXPECT_EQ(entries.size(), std::size(names) + 1);
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry);
        EXPECT_TRUE(entry == "keys" || entry.rfind("keys/sw-", 0) == 0);
        EXPECT_LE(std::filesystem::path(entry).filename().string().size(), 255u);
    }
}

TEST_F(SoftwareKeyStore, ANameEndsAtItsFirstNulAndCannotBeEmpty) {
    auto store = openStore();
    ASSERT_EQ(store->createKey("device\0x"sv), keyResult::done);
    ASSERT_EQ(store->selectSignerKey("device"), keyResult::done);

    EXPECT_EQ(store->createKey(""), keyResult::keyNotReplaced);
    EXPECT_EQ(store->publicKey(), "");
    EXPECT_EQ(store->createKey("\0x"sv), keyResult::keyNotReplaced);
    EXPECT_EQ(store->selectSignerKey(""), keyResult::keyUnavailable);
}

TEST_F(SoftwareKeyStore, ADamagedKeyFileCannotBeChosen) {
    auto store = openStore();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    std::ofstream(folder / "keys/sw-646576696365.key", std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nAAAA\n";
    EXPECT_EQ(store->selectSignerKey("device"), keyResult::keyUnavailable);
    EXPECT_EQ(store->signData("x"), keyResult::keyUnavailable);
}

TEST_F(SoftwareKeyStore, AKeyOfAnotherCurveIsNotHandedOut) {
    auto store = openStore();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    EvpPkeyPtr p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    BioPtr bio(BIO_new_file((folder / "keys/sw-646576696365.key").c_str(), "w"));
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), p384.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    bio.reset();
    EXPECT_EQ(store->selectSignerKey("device"), keyResult::keyUnavailable);
}

}  // namespace
}  // namespace lumivane

namespace lumivane {
namespace {

// Two pages' stores over one key folder: each finds and replaces only the keys its own origin made.
TEST_F(SoftwareKeyStore, EachOwnerHasKeysOfItsOwn) {
    const auto storeOf = [&](const std::string& owner) {
        auto store = std::make_unique<DeviceKeyStore>(options(), owner);
        EXPECT_EQ(store->openProvider(kSoftwareProviderChoice), keyResult::done);
        return store;
    };
    auto bank = storeOf("origin:https://bank.example");
    ASSERT_EQ(bank->createKey("bank-key"), keyResult::done);
    const std::string bankKey = bank->publicKey();

    auto evil = storeOf("origin:https://evil.example");
    EXPECT_EQ(evil->selectSignerKey("bank-key"), keyResult::keyUnavailable);
    EXPECT_EQ(evil->signData("transfer"), keyResult::keyUnavailable);
    // Making a key of the same name makes the other page's own key.
    ASSERT_EQ(evil->createKey("bank-key"), keyResult::done);
    EXPECT_NE(evil->publicKey(), bankKey);

    auto bankAgain = storeOf("origin:https://bank.example");
    ASSERT_EQ(bankAgain->selectSignerKey("bank-key"), keyResult::done);
    EXPECT_EQ(bankAgain->publicKey(), bankKey);

    // A key filed under its name alone (before keys had owners) is no page's key.
    auto ownerless = std::make_unique<DeviceKeyStore>(options());
    ASSERT_EQ(ownerless->openProvider(kSoftwareProviderChoice), keyResult::done);
    ASSERT_EQ(ownerless->createKey("old-key"), keyResult::done);
    EXPECT_EQ(storeOf("none")->selectSignerKey("old-key"), keyResult::keyUnavailable);
    EXPECT_EQ(storeOf("origin:https://bank.example")->selectSignerKey("old-key"), keyResult::keyUnavailable);
}

}  // namespace
}  // namespace lumivane
