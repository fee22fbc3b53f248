#include "trust/component_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/sha256.h"
#include "trust/component_list_writer.h"
#include "trust_fixtures.h"

namespace lumivane {
namespace {

using testing::Identity;
using testing::TempFolder;
using testing::readFile;
using testing::writeFile;

const std::string kCertificate = "stand-in bytes of the localhost certificate";

std::string pattern(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31);
    return bytes;
}

// A program folder with two listed files: a component library (unsigned, so that the second
// check fails it whenever the list does not match) and a support file larger than one read
// block. The maker key and the signing PKI are made once for the whole suite.
class ComponentFilesTest : public ::testing::Test {
public:  // the case tables reach the fixture through a reference
    static void SetUpTestSuite() {
        maker_ = testing::makeRsaKey().release();
        otherMaker_ = testing::makeRsaKey().release();
        ca_ = new Identity(testing::makeIdentity({"Lumivane Code Signing CA", 1, true}));
        signer_ = new Identity(testing::makeIdentity({"Lumivane Components", 77}, ca_));
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(maker_);
        EVP_PKEY_free(otherMaker_);
        delete ca_;
        delete signer_;
    }

    void SetUp() override {
        for (const auto* folder : {&dir_, &keys_}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder->path())) std::filesystem::remove_all(entry);
        }
        writeFile(keys_ / "list.pub.pem", publicKeyPem(maker_));
        writeFile(keys_ / "anchors.pem", testing::certificatePem(ca_->cert.get()));
        writeFile(dir_ / "VESKCARD.dll", pattern(1000, 'c'));
        writeFile(dir_ / "support.bin", pattern(70000, 's'));
        writeGenuineList();
    }

    ComponentTrustConfig config() const {
        return {keys_ / "list.pub.pem",
                {"VESKCapiATL", "VESKPkcs11ATL", "VESKCARD", "VESKATM"},
                SignerPolicy{keys_ / "anchors.pem", {"Code Signing CA"}}};
    }

    VerificationResult verify() {
        ComponentFileList list(config());
        list.setDigestKey(kCertificate);
        return list.verifyComponentFiles(dir_.path().string());
    }

    void writeGenuineList(const std::vector<std::string>& names = {"VESKCARD.dll", "support.bin"}) {
        std::string error;
        const auto text = makeComponentList(dir_.path().string(), names, kCertificate, maker_, error);
        ASSERT_TRUE(text) << error;
        writeFile(dir_ / "Lumivane.ini", *text);
    }

    // The list line of a file as it is now, with the size written as `size`.
    std::string lineFor(const std::string& name, const std::string& size = "") const {
        const auto key = sha256(kCertificate);
        Sha256 hash;
        hash.update(std::span<const uint8_t>(key));
        const auto content = readFile(dir_ / name);
        hash.update(content);
        const auto digest = hash.finish();
        std::string line = componentListLine(name, digest, content.size());
        if (!size.empty()) line = line.substr(0, line.rfind('.') + 1) + size;
        return line;
    }

    void writeListText(const std::string& plaintext, EVP_PKEY* key = nullptr) {
        writeFile(dir_ / "Lumivane.ini", testing::sealedList(plaintext, key ? key : maker_));
    }

    std::string listHex() const { return readFile(dir_ / "Lumivane.ini"); }
    void setListHex(const std::string& hex) { writeFile(dir_ / "Lumivane.ini", hex); }

    static inline EVP_PKEY* maker_ = nullptr;
    static inline EVP_PKEY* otherMaker_ = nullptr;
    static inline Identity* ca_ = nullptr;
    static inline Identity* signer_ = nullptr;
    TempFolder dir_;
    TempFolder keys_;
};

using Outcome = VerificationOutcome;

TEST_F(ComponentFilesTest, ListCases) {
    const struct {
        const char* label;
        std::function<void(ComponentFilesTest&)> prepare;
        std::vector<Outcome> expected;  // any of these
    } cases[] = {
        {"genuine list", [](auto&) {}, {Outcome::passed}},
        {"lower-case digits", [](auto& t) {
             auto hex = t.listHex();
             for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             t.setListHex(hex);
         }, {Outcome::passed}},
        {"missing list", [](auto& t) { std::filesystem::remove(t.dir_ / "Lumivane.ini"); }, {Outcome::listNotLoaded}},
        {"empty list", [](auto& t) { t.setListHex(""); }, {Outcome::listNotLoaded}},
        {"odd number of digits", [](auto& t) { t.setListHex(t.listHex() + "0"); }, {Outcome::listNotLoaded}},
        {"non-hex character", [](auto& t) {
             auto hex = t.listHex();
             hex[10] = 'G';
             t.setListHex(hex);
         }, {Outcome::listNotLoaded}},
        {"line break in the text", [](auto& t) { t.setListHex(t.listHex() + "\r\n"); }, {Outcome::listNotLoaded}},
        {"truncated inside a block", [](auto& t) {
             t.setListHex(t.listHex().substr(0, 510));
         }, {Outcome::listNotLoaded}},
        {"block above the modulus", [](auto& t) { t.setListHex(t.listHex() + std::string(512, 'F')); },
         {Outcome::listNotLoaded}},
        {"list key missing", [](auto& t) { std::filesystem::remove(t.keys_ / "list.pub.pem"); },
         {Outcome::listNotLoaded}},
        {"list key is not a key", [](auto& t) { writeFile(t.keys_ / "list.pub.pem", "not a key"); },
         {Outcome::listNotLoaded}},
        // Another maker's blocks recover to noise: a block above our modulus is rejected, a
        // block below it gives no usable line. Either way the list does not let a session open.
        {"sealed by another maker", [](auto& t) {
             t.writeListText(t.lineFor("VESKCARD.dll") + "\r\n" + t.lineFor("support.bin"), otherMaker_);
         }, {Outcome::listNotLoaded, Outcome::libraryFailed}},
        {"no usable line", [](auto& t) { t.writeListText("no equals sign\r\nA=short.1\r\nB=" + std::string(50, 'x')); },
         {Outcome::libraryFailed}},
        {"short digest", [](auto& t) {
             const auto line = t.lineFor("VESKCARD.dll");
             const auto dot = line.rfind('.');
             t.writeListText(line.substr(0, dot - 1) + line.substr(dot));
         }, {Outcome::libraryFailed}},
        {"sizes in hex and octal", [](auto& t) {
             t.writeListText(t.lineFor("VESKCARD.dll", "0x3e8") + "\r\n" + t.lineFor("support.bin", "0210560"));
         }, {Outcome::passed}},
        {"decimal size with a leading zero is octal", [](auto& t) {
             t.writeListText(t.lineFor("VESKCARD.dll", "01000"));
         }, {Outcome::libraryFailed}},
        {"blanks and stray CRs", [](auto& t) {
             t.writeListText("  " + t.lineFor("VESKCARD.dll") + " \t\r\r\n\t" + t.lineFor("support.bin") + "  \r\n");
         }, {Outcome::passed}},
        {"digest right, size one short", [](auto& t) { t.writeListText(t.lineFor("VESKCARD.dll", "999")); },
         {Outcome::libraryFailed}},
        {"listed file missing", [](auto& t) { std::filesystem::remove(t.dir_ / "support.bin"); },
         {Outcome::libraryFailed}},
        {"listed file one byte longer", [](auto& t) {
             writeFile(t.dir_ / "support.bin", readFile(t.dir_ / "support.bin") + "x");
         }, {Outcome::libraryFailed}},
        {"listed file changed, same size", [](auto& t) {
             auto content = readFile(t.dir_ / "support.bin");
             content[69999] ^= 1;
             writeFile(t.dir_ / "support.bin", content);
         }, {Outcome::libraryFailed}},
        {"listed name is a folder", [](auto& t) {
             std::filesystem::remove(t.dir_ / "support.bin");
             std::filesystem::create_directory(t.dir_ / "support.bin");
         }, {Outcome::libraryFailed}},
        {"listed name is a FIFO (must not block)", [](auto& t) {
             std::filesystem::remove(t.dir_ / "support.bin");
             ASSERT_EQ(::mkfifo((t.dir_ / "support.bin").c_str(), 0600), 0);
         }, {Outcome::libraryFailed}},
        {"empty file listed with size 0", [](auto& t) {
             writeFile(t.dir_ / "empty.bin", "");
             t.writeListText(t.lineFor("empty.bin"));
         }, {Outcome::libraryFailed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        c.prepare(*this);
        const auto result = verify();
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), result.outcome), c.expected.end())
            << "outcome " << static_cast<int>(result.outcome);
        if (result.outcome == Outcome::libraryFailed) {
            EXPECT_EQ(result.failedPath, dir_ / "VESKCARD.dll");
        }
    }
}

TEST_F(ComponentFilesTest, AnotherCertificateFailsEveryEntry) {
    ComponentFileList list(config());
    list.setDigestKey("the bytes of another localhost certificate");
    EXPECT_EQ(list.verifyComponentFiles(dir_.path().string()).outcome, Outcome::libraryFailed);
    list.setDigestKey(kCertificate);
    EXPECT_EQ(list.verifyComponentFiles(dir_.path().string()).outcome, Outcome::passed);
}

// Nothing is remembered between verifications: a file replaced while the agent runs is caught
// at the next one, and putting it back makes the folder pass again.
TEST_F(ComponentFilesTest, EveryVerificationRereadsTheFiles) {
    ComponentFileList list(config());
    list.setDigestKey(kCertificate);
    const auto folder = dir_.path().string();
    const auto genuine = readFile(dir_ / "VESKCARD.dll");
    EXPECT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::passed);
    writeFile(dir_ / "VESKCARD.dll", pattern(1000, 'X'));
    const auto replaced = list.verifyComponentFiles(folder);
    EXPECT_EQ(replaced.outcome, Outcome::libraryFailed);
    EXPECT_EQ(replaced.failedPath, dir_ / "VESKCARD.dll");
    writeFile(dir_ / "VESKCARD.dll", genuine);
    EXPECT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::passed);
    setListHex("0");
    EXPECT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::listNotLoaded);
    writeGenuineList();
    EXPECT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::passed);
}

TEST_F(ComponentFilesTest, SignatureWalkDecidesWhenTheListDoesNotMatch) {
    const auto notListed = [this] { writeListText(lineFor("support.bin", "1")); };
    const struct {
        const char* label;
        std::function<void(ComponentFilesTest&)> prepare;
        Outcome expected;
        const char* failing;
    } cases[] = {
        {"no library at all", [](auto& t) { std::filesystem::remove(t.dir_ / "VESKCARD.dll"); },
         Outcome::noLibraryFound, nullptr},
        {"unsigned library without a fragment is ignored", [](auto& t) {
             std::filesystem::rename(t.dir_ / "VESKCARD.dll", t.dir_ / "other.dll");
         }, Outcome::passed, nullptr},
        {"fragments are case-sensitive", [](auto& t) {
             std::filesystem::rename(t.dir_ / "VESKCARD.dll", t.dir_ / "veskcard.dll");
         }, Outcome::passed, nullptr},
        {"signed component passes", [](auto& t) {
             writeFile(t.dir_ / "VESKCARD.dll", testing::signedFile(pattern(1000, 'c'), *signer_));
         }, Outcome::passed, nullptr},
        {"unsigned component among signed ones fails", [](auto& t) {
             writeFile(t.dir_ / "VESKCARD.dll", testing::signedFile(pattern(1000, 'c'), *signer_));
             writeFile(t.dir_ / "libVESKATM.dll", pattern(10, 'a'));
         }, Outcome::libraryFailed, "libVESKATM.dll"},
        {"upper-case extension is walked too", [](auto& t) {
             std::filesystem::rename(t.dir_ / "VESKCARD.dll", t.dir_ / "VESKCARD.DLL");
         }, Outcome::libraryFailed, "VESKCARD.DLL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        notListed();
        c.prepare(*this);
        const auto result = verify();
        EXPECT_EQ(result.outcome, c.expected);
        EXPECT_EQ(result.failedPath, c.failing ? dir_ / c.failing : std::string{});
    }
}

// A check that passes hands over the copy of the library it was asked to load, which stays what
// was checked when the file changes afterwards; a check that fails, or that no library was
// asked of, hands over nothing.
TEST_F(ComponentFilesTest, APassingCheckHandsOverTheLibraryItChecked) {
    const struct {
        const char* label;
        std::function<void(ComponentFilesTest&)> prepare;
        const char* library;
        Outcome expected;
        bool handedOver;
    } cases[] = {
        {"the list vouches", [](auto&) {}, "VESKCARD.dll", Outcome::passed, true},
        {"named the way the list folder joins it", [](auto&) {}, "./VESKCARD.dll", Outcome::passed, true},
        {"the signatures vouch", [](auto& t) {
             t.writeListText(t.lineFor("support.bin", "1"));
             writeFile(t.dir_ / "VESKCARD.dll", testing::signedFile(pattern(1000, 'c'), *signer_));
         }, "VESKCARD.dll", Outcome::passed, true},
        {"no library to load", [](auto&) {}, "", Outcome::passed, false},
        {"a listed file fails and the library is unsigned", [](auto& t) {
             writeFile(t.dir_ / "support.bin", pattern(70000, 'X'));
         }, "VESKCARD.dll", Outcome::libraryFailed, false},
        {"the list does not load", [](auto& t) { t.setListHex("0"); }, "VESKCARD.dll", Outcome::listNotLoaded, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        c.prepare(*this);
        const std::string checkedBytes = readFile(dir_ / "VESKCARD.dll");
        ComponentFileList list(config());
        list.setDigestKey(kCertificate);
        const auto result = list.verifyComponentFiles(dir_.path().string(), c.library);
        ASSERT_EQ(result.outcome, c.expected);
        EXPECT_EQ(result.checkedCopies.size(), c.handedOver ? 1u : 0u);
        writeFile(dir_ / "VESKCARD.dll", "changed after the check");
        if (!c.handedOver) continue;
        const auto copy = result.checkedCopy(dir_ / "VESKCARD.dll");
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->bytes(), checkedBytes);
    }
}

// The list vouches only for what it names: a library to load that it leaves out fails like a
// changed listed one (the list counts as not matching, and only the library's own signature can
// pass it), while the libraries it does name still pass.
TEST_F(ComponentFilesTest, ALibraryTheListDoesNotNameMustCarryItsOwnSignature) {
    const struct {
        const char* label;
        std::function<void(ComponentFilesTest&)> prepare;
        const char* library;
        Outcome expected;
        bool listFailed;
        const char* failing;
    } cases[] = {
        {"planted beside a matching list", [](auto& t) { writeFile(t.dir_ / "VESKCapiATL.dll", pattern(500, 'p')); },
         "VESKCapiATL.dll", Outcome::libraryFailed, true, "VESKCapiATL.dll"},
        {"a listed library beside the planted one", [](auto& t) {
             writeFile(t.dir_ / "VESKCapiATL.dll", pattern(500, 'p'));
         }, "VESKCARD.dll", Outcome::passed, false, nullptr},
        // On a case-sensitive file system this is another file than the listed VESKCARD.dll.
        {"the listed name in other letter case", [](auto& t) {
             writeFile(t.dir_ / "vesKcard.dll", readFile(t.dir_ / "VESKCARD.dll") + "x");
         }, "vesKcard.dll", Outcome::libraryFailed, true, "vesKcard.dll"},
        // A name that install.ini's fragments do not mark is checked all the same.
        {"planted under a name no fragment marks", [](auto& t) { writeFile(t.dir_ / "plain.dll", pattern(500, 'p')); },
         "plain.dll", Outcome::libraryFailed, true, "plain.dll"},
        {"signed by the component CA", [](auto& t) {
             writeFile(t.dir_ / "plain.dll", testing::signedFile(pattern(500, 'p'), *signer_));
         }, "plain.dll", Outcome::passed, true, nullptr},
        {"signed by a CA that is not trusted", [](auto& t) {
             const Identity otherCa = testing::makeIdentity({"Other Code Signing CA", 5, true});
             const Identity other = testing::makeIdentity({"Lumivane Components", 78}, &otherCa);
             writeFile(t.dir_ / "VESKCapiATL.dll", testing::signedFile(pattern(500, 'p'), other));
         }, "VESKCapiATL.dll", Outcome::libraryFailed, true, "VESKCapiATL.dll"},
        {"not there at all: left to the loader", [](auto&) {}, "VESKCapiATL.dll", Outcome::passed, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        // As shipped: the listed library is signed too, so the walk reaches the unlisted one.
        writeFile(dir_ / "VESKCARD.dll", testing::signedFile(pattern(1000, 'c'), *signer_));
        writeGenuineList();
        c.prepare(*this);
        ComponentFileList list(config());
        list.setDigestKey(kCertificate);
        const auto result = list.verifyComponentFiles(dir_.path().string(), c.library);
        EXPECT_EQ(result.outcome, c.expected);
        EXPECT_EQ(result.listedFilesFailed, c.listFailed);
        EXPECT_EQ(result.failedPath, c.failing ? dir_ / c.failing : std::string{});
        const bool present = std::filesystem::exists(dir_ / c.library);
        EXPECT_EQ(result.checkedCopy(dir_ / c.library) != nullptr, c.expected == Outcome::passed && present)
            << "a passing library is handed over as checked";
    }
}

TEST_F(ComponentFilesTest, ConcurrentVerificationsEachSeeAWholeList) {
    ComponentFileList list(config());
    list.setDigestKey(kCertificate);
    const auto folder = dir_.path().string();
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) passed += list.verifyComponentFiles(folder).outcome == Outcome::passed;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(passed.load(), 80);
}

// A clock an hour ahead of the wall clock: every file written by a test has settled, so its
// digest is remembered from its first check on.
int64_t anHourAhead() { return wallClockNanoseconds() + int64_t{3600} * 1000 * 1000 * 1000; }

// Writes `content` over the file in place and gives it back its modification time: only the
// change time (and the content) tells the new file from the old.
void rewriteKeepingModificationTime(const std::string& path, const std::string& content) {
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after{};
    // The kernel stamps change times from a clock that moves in steps of a few milliseconds:
    // written again until the step has passed.
    for (int tries = 0; tries < 200; ++tries) {
        writeFile(path, content);
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A listed file is hashed once while it stays as it is; any change to it (its content under the
// same size and modification time, or a new file renamed over it) is hashed again and caught,
// and the file put back passes again.
TEST_F(ComponentFilesTest, AFileIsHashedAgainOnlyWhenItsIdentityChanged) {
    ComponentFileList list(config(), anHourAhead);
    list.setDigestKey(kCertificate);
    const auto folder = dir_.path().string();
    const auto support = dir_ / "support.bin";
    const auto genuine = readFile(support);

    ASSERT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::passed);
    EXPECT_EQ(list.filesHashed(), 2U);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::passed);
    EXPECT_EQ(list.filesHashed(), 2U) << "unchanged files are not read again";

    rewriteKeepingModificationTime(support, pattern(genuine.size(), 'Z'));
    EXPECT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::libraryFailed);
    EXPECT_EQ(list.filesHashed(), 3U);
    rewriteKeepingModificationTime(support, genuine);
    EXPECT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::passed);
    EXPECT_EQ(list.filesHashed(), 4U);

    // Another file of the same length and times renamed over it: a new inode.
    struct stat before{};
    ASSERT_EQ(::stat(support.c_str(), &before), 0);
    const auto replacement = dir_ / "replacement.tmp";
    writeFile(replacement, pattern(genuine.size(), 'R'));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), times, 0), 0);
    std::filesystem::rename(replacement, support);
    EXPECT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::libraryFailed);
    EXPECT_EQ(list.filesHashed(), 5U);
}

// A file written just now is hashed at every check until its stamps have settled: a second write
// within the file system's time step could leave its identity as it was.
TEST_F(ComponentFilesTest, AFileWrittenJustNowIsHashedAtEveryCheck) {
    ComponentFileList list(config());
    list.setDigestKey(kCertificate);
    const auto folder = dir_.path().string();
    writeFile(dir_ / "support.bin", readFile(dir_ / "support.bin"));  // stamped now
    ASSERT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::passed);
    ASSERT_EQ(list.verifyComponentFiles(folder).outcome, Outcome::passed);
    EXPECT_EQ(list.filesHashed(), 4U);
}

// The library that the InitDLL loads is read into a fresh copy at every check, its digest taken
// while it is copied, even when its file is unchanged; the other listed files come from memory.
TEST_F(ComponentFilesTest, TheLibraryToLoadIsCopiedAndHashedAtEveryCheck) {
    ComponentFileList list(config(), anHourAhead);
    list.setDigestKey(kCertificate);
    const auto folder = dir_.path().string();
    const auto first = list.verifyComponentFiles(folder, "VESKCARD.dll");
    ASSERT_EQ(first.outcome, Outcome::passed);
    const auto second = list.verifyComponentFiles(folder, "VESKCARD.dll");
    ASSERT_EQ(second.outcome, Outcome::passed);
    const auto library = dir_ / "VESKCARD.dll";
    ASSERT_TRUE(first.checkedCopy(library) && second.checkedCopy(library));
    EXPECT_NE(first.checkedCopy(library), second.checkedCopy(library));
    EXPECT_EQ(second.checkedCopy(library)->bytes(), readFile(library));
    EXPECT_EQ(list.filesHashed(), 1U) << "support.bin, once";

    // A library changed under the same size and modification time fails at once.
    rewriteKeepingModificationTime(library, pattern(1000, 'Q'));
    EXPECT_EQ(list.verifyComponentFiles(folder, "VESKCARD.dll").outcome, Outcome::libraryFailed);
}

// Checks of one file take turns: verifications that all start at once hash each file once, and
// the others take its digest from memory. Every one of them passes.
TEST_F(ComponentFilesTest, ConcurrentChecksOfOneFileHashItOnce) {
    writeFile(dir_ / "support.bin", pattern(8 << 20, 's'));
    writeGenuineList();
    ComponentFileList list(config(), anHourAhead);
    list.setDigestKey(kCertificate);
    const auto folder = dir_.path().string();
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] { passed += list.verifyComponentFiles(folder).outcome == Outcome::passed; });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(passed.load(), 6);
    EXPECT_EQ(list.filesHashed(), 2U);
}

}  // namespace
}  // namespace lumivane
