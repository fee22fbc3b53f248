// Device keys in a system key store, proven against an in-memory store that keeps the store's
// contract (fake_key_storage.h): what the store is asked, in which order, and what each of its
// failures becomes for the page.
#include "tpm/system_keys.h"

#include <gtest/gtest.h>

#include <map>

#include "common/base64.h"
#include "tpm/device_key_store.h"
#include "tpm/fake_key_storage.h"
#include "tpm/key_formats.h"
#include "tpm/tpm_test_support.h"

namespace lumivane {
namespace {

using tpmtest::FakeKeyStorage;
using tpmtest::FakeKeyStoreState;
using tpmtest::signatureVerifies;

// Builds a key blob of `header` followed by `coordinates` bytes of `fill`; 64 is the X and Y of a
// P-256 point at 32 bytes each. The header comes as a string_view because it contains zero bytes,
// at which a plain C string would end.
std::vector<uint8_t> blob(std::string_view header, uint8_t fill = 0x11, size_t coordinates = 64) {
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), coordinates, fill);
    return bytes;
}

TEST(PublicKeyBlob, OnlyAP256PublicKeyBecomesAKeyInfo) {
    using namespace std::string_view_literals;
    // Four bytes of magic, then the coordinate length as a little-endian 32-bit number: 20 00 00
    // 00 is 32. With the 64 coordinate bytes the blob is 72 bytes long.
    const auto info = publicKeyInfoFromBlob(blob("ECS1\x20\0\0\0"sv));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->size(), kP256PublicKeyInfoSize);
    EXPECT_TRUE(std::equal(kP256PublicKeyInfoPrefix.begin(), kP256PublicKeyInfoPrefix.end(), info->begin()));
    // What follows the prefix must be the blob's 64 coordinate bytes unchanged. The size was
    // asserted above, so this range cannot start beyond the end.
    EXPECT_EQ(std::vector<uint8_t>(info->begin() + kP256PublicKeyInfoPrefix.size(), info->end()),
              std::vector<uint8_t>(64, 0x11));

    // Near misses of the accepted blob. The P-384 row is consistent in itself (length 48, 96
    // bytes), so it has to be refused for its curve. The length rows keep 64 bytes of coordinates
    // and change just the header: e0 ff ff ff is 4294967264, which read as a signed number would
    // be -32. The last rows keep a good header and change the number of bytes behind it.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } refused[] = {
        {"private key magic", blob("ECS2\x20\0\0\0"sv)},
        {"P-384 magic", blob("ECS3\x30\0\0\0"sv, 0x11, 96)},
        {"ECDH magic", blob("ECK1\x20\0\0\0"sv)},
        {"coordinate length 31", blob("ECS1\x1f\0\0\0"sv)},
        {"coordinate length 2^32-32", blob("ECS1\xe0\xff\xff\xff"sv)},
        {"one byte short", blob("ECS1\x20\0\0\0"sv, 0x11, 63)},
        {"one byte over", blob("ECS1\x20\0\0\0"sv, 0x11, 65)},
        {"header only", blob("ECS1\x20\0\0\0"sv, 0x11, 0)},
        {"empty", {}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(publicKeyInfoFromBlob(c.bytes));
    }
}

// Fixture that runs a DeviceKeyStore over fake system stores. The keys and fault switches live in
// the shared `states`, not in the opened store, so stores opened for different owners see the same
// keys, and a test can inspect or break a store while it is in use.
class SystemKeyStore : public ::testing::Test {
protected:
    // A store of the session of `owner`, whose providers are the two fake stores.
    std::unique_ptr<DeviceKeyStore> openStore(const std::string& owner = "https://a.example",
                                              int32_t choice = kSoftwareProviderChoice) {
        // Looks the state up when a provider is opened, not when the DeviceKeyStore is made. A
        // state replaced in `states` therefore reaches the stores opened after that. The lambda
        // keeps `this`, so a store must not outlive its fixture.
        auto providers = [this](KeyProviderKind kind, const std::string& keyOwner) {
            opened.push_back(kind);
            return SystemKeyProvider::open(std::make_unique<FakeKeyStorage>(state(kind)), keyOwner);
        };
        auto store = std::make_unique<DeviceKeyStore>(DeviceKeyStoreOptions{"unused", true}, owner, providers);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with
        // a result does not allow. The store is returned even if the provider did not open.
        EXPECT_EQ(store->openProvider(choice), keyResult::done);
        return store;
    }

    // Both kinds are filled in below; operator[] would add a null pointer for a kind that is
    // missing.
    std::shared_ptr<FakeKeyStoreState>& state(KeyProviderKind kind) { return states[kind]; }
    FakeKeyStoreState& software() { return *states[KeyProviderKind::software]; }

    std::map<KeyProviderKind, std::shared_ptr<FakeKeyStoreState>> states = {
        {KeyProviderKind::software, std::make_shared<FakeKeyStoreState>()},
        {KeyProviderKind::platform, std::make_shared<FakeKeyStoreState>()},
    };
    // The kinds asked for, in order, with one entry for each call of the provider factory.
    std::vector<KeyProviderKind> opened;
};

TEST_F(SystemKeyStore, MakesAKeyInTheStoreThatSignsForAnyVerifier) {
    const auto store = openStore();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    ASSERT_EQ(software().keys.size(), 1u);
    const std::string storeName = software().keys.begin()->first;
    EXPECT_EQ(storeName, systemKeyStoreName("https://a.example", "device"));
    // The page gets the key info as Base64, so it is decoded before it is compared with what the
    // store holds.
    EXPECT_EQ(*base64Decode(store->publicKey()), software().publicKeyInfo(storeName));

    ASSERT_EQ(store->selectSignerKey("device"), keyResult::done);
    ASSERT_EQ(store->signData("to be signed"), keyResult::done);
    EXPECT_TRUE(signatureVerifies(store->publicKey(), "to be signed", store->signature()));
    // Shows that the check above depends on the data, and that the helper does not simply accept
    // every signature.
    EXPECT_FALSE(signatureVerifies(store->publicKey(), "something else", store->signature()));
}

TEST_F(SystemKeyStore, TheProviderChoiceNamesTheStore) {
    const auto platformStore = openStore("https://a.example", kPlatformProviderChoice);
    ASSERT_EQ(platformStore->createKey("device"), keyResult::done);
    // One entry, although a key was created as well: creating uses the provider already open, and
    // the software store was not touched.
    EXPECT_EQ(opened, std::vector<KeyProviderKind>{KeyProviderKind::platform});
    EXPECT_EQ(state(KeyProviderKind::platform)->keys.size(), 1u);
    EXPECT_TRUE(software().keys.empty());

    // The same name in the other store is another key.
    const auto softwareStore = openStore();
    EXPECT_EQ(softwareStore->selectSignerKey("device"), keyResult::keyUnavailable);
}

TEST_F(SystemKeyStore, AStoreThatCannotBeOpenedIsUnavailable) {
    // A null storage stands for a system store that did not open. `open` has to turn it into a
    // result that openProvider reports as unavailable.
    DeviceKeyStore store({"unused", true}, "owner", [](KeyProviderKind, const std::string& owner) {
        return SystemKeyProvider::open(nullptr, owner);
    });
    EXPECT_EQ(store.openProvider(kSoftwareProviderChoice), keyResult::providerUnavailable);
    // Without a provider createKey answers with its own failure code, not with providerUnavailable
    // again.
    EXPECT_EQ(store.createKey("device"), keyResult::keyNotReplaced);
}

TEST_F(SystemKeyStore, CreatingAgainDeletesTheOldKeyFirst) {
    const auto store = openStore();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    const std::string first = store->publicKey();
    // The store refuses to make a name that exists, so the old key must be gone first.
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    // A different public key proves a new key was made, and the count of one that the old key did
    // not stay behind under another name.
    EXPECT_NE(store->publicKey(), first);
    EXPECT_EQ(software().keys.size(), 1u);
}

TEST_F(SystemKeyStore, AKeyThatCannotBeDeletedIsKept) {
    const auto store = openStore();
    ASSERT_EQ(store->createKey("device"), keyResult::done);
    const std::string first = store->publicKey();
    software().failDelete = true;
    EXPECT_EQ(store->createKey("device"), keyResult::keyNotReplaced);
    // After the failed replacement no public key is offered, so a caller cannot take the old key
    // for a new one. Selecting the name brings the old key back, which shows that it survived.
    EXPECT_EQ(store->publicKey(), "");
    ASSERT_EQ(store->selectSignerKey("device"), keyResult::done);
    EXPECT_EQ(store->publicKey(), first);
}

TEST_F(SystemKeyStore, EachOwnerHasKeysOfItsOwnUnderNamesTheStoreCanHold) {
    const auto a = openStore("https://a.example");
    const auto b = openStore("https://b.example");
    ASSERT_EQ(a->createKey("device"), keyResult::done);
    // Asked before b makes its own key, so a's key of the same name is the one b must not find.
    EXPECT_EQ(b->selectSignerKey("device"), keyResult::keyUnavailable);
    ASSERT_EQ(b->createKey("device"), keyResult::done);
    ASSERT_EQ(a->selectSignerKey("device"), keyResult::done);
    EXPECT_NE(a->publicKey(), b->publicKey());
    ASSERT_EQ(software().keys.size(), 2u);

    // Names from a page reach the store only as hexadecimal text behind the agent's prefix.
    const auto c = openStore("https://c.example");
    // A backslash, a slash, a space and characters beyond ASCII, none of which may appear in the
    // store's name for the key.
    ASSERT_EQ(c->createKey("..\\key/ 名字"), keyResult::done);
    for (const auto& [name, key] : software().keys) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.rfind("lumivane-", 0), 0u);
        // This checks a set of characters, not a pattern: the letters of the prefix would pass
        // anywhere in the name. The check above fixes the prefix itself.
        EXPECT_EQ(name.find_first_not_of("lumivane-0123456789ABCDEF"), std::string::npos);
    }
}

TEST_F(SystemKeyStore, StoreFailuresBecomeThePagesCodes) {
    using namespace std::string_view_literals;
    // Each row sets one fault and gives the result of three calls. Export matters to createKey and
    // selectSignerKey, which both read the public key, but not to signData. Signing asks for the
    // signature size first and has a diagnostic of its own for that step. A P-256 signature is 64
    // bytes, r and s of 32 each, so one of 63 counts as a failed signing even though the store
    // reported no error.
    const struct {
        const char* what;
        void (*fault)(FakeKeyStoreState&);
        int32_t create;  // createKey, which exports the new key's public key
        int32_t select;  // selectSignerKey of a key made before the fault
        int32_t sign;    // signData with a signer chosen before the fault
        const char* diagnostic;
    } cases[] = {
        {"creation", [](FakeKeyStoreState& s) { s.failCreate = true; }, keyResult::keyNotReplaced,
         keyResult::done, keyResult::done, ""},
        {"export", [](FakeKeyStoreState& s) { s.failExport = true; }, keyResult::keyUnavailable,
         keyResult::keyUnavailable, keyResult::done, ""},
        {"blob of another curve",
         [](FakeKeyStoreState& s) { s.exportedBlob = blob("ECS3\x30\0\0\0"sv, 0x22, 96); },
         keyResult::keyUnavailable, keyResult::keyUnavailable, keyResult::done, ""},
        {"size query", [](FakeKeyStoreState& s) { s.failSizeQuery = true; }, keyResult::done, keyResult::done,
         keyResult::keyUnavailable, "Error determining signature size.\n"},
        {"signing", [](FakeKeyStoreState& s) { s.failSign = true; }, keyResult::done, keyResult::done,
         keyResult::keyUnavailable, "Error signing data.\n"},
        {"short signature", [](FakeKeyStoreState& s) { s.signatureBytes = 63; }, keyResult::done,
         keyResult::done, keyResult::keyUnavailable, "Error signing data.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh state for each row, so that faults and keys do not carry over. It must be in
        // place before openStore, which takes the state the map holds at that moment.
        states[KeyProviderKind::software] = std::make_shared<FakeKeyStoreState>();
        const auto store = openStore();
        ASSERT_EQ(store->createKey("before"), keyResult::done);
        ASSERT_EQ(store->selectSignerKey("before"), keyResult::done);
        // Set after the key and the signer exist, so the row tests the fault and not the
        // preparation.
        c.fault(software());

        // Runs before signData on purpose: in the rows where creation fails, signing must still
        // succeed with the signer chosen earlier.
        EXPECT_EQ(store->createKey("new"), c.create);
        ::testing::internal::CaptureStdout();
        // The result is kept and checked after the capture ends; a failure message printed in
        // between would land in the captured text.
        const int32_t signResult = store->signData("data");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.diagnostic);
        EXPECT_EQ(signResult, c.sign);
        EXPECT_EQ(store->signature().empty(), c.sign != keyResult::done);
        // Comes last, because selecting again could change the signer that signData is meant to
        // use.
        EXPECT_EQ(store->selectSignerKey("before"), c.select);
    }
}

}  // namespace
}  // namespace lumivane
