// The file helper both components use for the files a page names: what it refuses to read (and
// that it answers at once instead of waiting on a FIFO or reading /dev/zero without end), the
// bound on a file's length, before and while reading, and writes that never go through a link
// and leave nothing behind when they fail.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/bio.h>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "support/agent_process.h"
#include "token/token.h"
#include "token/user_files.h"

namespace lumivane::token {
namespace {

namespace fs = std::filesystem;

// Pins how user files are read, hashed and written, by running the helpers on real files, links,
// FIFOs, sockets and devices made in a temporary folder. Reads go through `readUserFile`,
// `readUserFileBlocks`, `UserFile` or an OpenSSL BIO, and hashing through `digestFile`; writes go
// through `writeUserFile`. The user-file helpers report a failure in a `UserFileProblem`, while
// `digestFile` turns it into an `Error` with the code `kFileUnreadable`. The tests compare content
// with a generated byte pattern and, after writes, look at the folder itself for leftovers.
void writeBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The placeholder turns a failed read into an ordinary mismatch that shows in the test output, so
// callers need not unwrap an optional.
std::string contentOf(const std::string& path) { return readWholeFile(path).value_or("<unreadable>"); }

// A file of `length` bytes that takes no room on the disk.
void makeSparse(const std::string& path, uint64_t length) {
    // A failed ASSERT in here leaves only this helper, not the test that called it.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // Setting a length past the end leaves a hole that reads as zeros, so a file over 2 GiB can be
    // made quickly.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(length)), 0) << std::strerror(errno);
}

// A listening Unix socket bound at `path`, kept open by the returned descriptor.
UniqueFd bindSocket(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts out zeroed and the copy leaves out its last byte, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and so does not compile
    // in a function that returns a descriptor.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

// Bytes that repeat with no period of 256, so a block that is lost, doubled or out of place shows
// in a comparison. Without the `i / 251` term byte 256 would equal byte 0; with it byte 0 is 0 and
// byte 256 is (1792 + 1) & 0xFF = 1.
std::string pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class UserFiles : public testing::Test {
protected:
    std::string path(const std::string& name) const { return folder_ / name; }
    test::TempFolder folder_;
};

TEST_F(UserFiles, ReadsOnlyRegularFilesAndRefusesTheRestBeforeReadingAByte) {
    // Three full blocks and a short one of 17 bytes, so both kinds of block are read; the count of
    // 4 below rests on this.
    const std::string content = pattern(3 * kUserFileBlock + 17);
    writeBytes(path("file"), content);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const UniqueFd socket = bindSocket(path("socket"));
    fs::create_symlink(path("file"), path("link"));
    fs::create_symlink("/dev/zero", path("link-to-zero"));
    fs::create_symlink(path("fifo"), path("link-to-fifo"));
    fs::create_directory(path("folder"));

    // Links are judged by what they lead to, so the same kinds appear directly and behind a link.
    // A path below a regular file counts as missing, just as an absent name or an empty path does.
    const struct {
        std::string path;
        UserFileFailure failure;
    } cases[] = {
        {path("file"), UserFileFailure::none},
        {path("link"), UserFileFailure::none},  // a link to a regular file is read
        {"/dev/zero", UserFileFailure::notAFile},
        {"/dev/null", UserFileFailure::notAFile},
        {path("fifo"), UserFileFailure::notAFile},  // no writer: a blocking open would hang here
        {path("link-to-fifo"), UserFileFailure::notAFile},
        {path("link-to-zero"), UserFileFailure::notAFile},
        {path("socket"), UserFileFailure::notAFile},
        {path("folder"), UserFileFailure::notAFile},
        {path("missing"), UserFileFailure::missing},
        {path("file") + "/below", UserFileFailure::missing},
        {"", UserFileFailure::missing},
    };
    for (const auto& row : cases) {
        UserFileProblem problem;
        const auto read = readUserFile(row.path, problem);
        EXPECT_EQ(problem.kind, row.failure) << row.path << ": " << problem.message;
        if (row.failure == UserFileFailure::none) {
            // Compares an optional with a string, so a read that gave nothing fails here too.
            EXPECT_EQ(read, content) << row.path;
        } else {
            EXPECT_FALSE(read) << row.path;
            EXPECT_FALSE(problem.message.empty()) << row.path;
        }

        // The same for the block-wise reading that hashing uses: nothing is handed on.
        size_t given = 0;
        std::string blocks;
        const bool whole = readUserFileBlocks(
            row.path,
            [&](std::span<const unsigned char> block) {
                ++given;
                EXPECT_LE(block.size(), kUserFileBlock);
                blocks.append(reinterpret_cast<const char*>(block.data()), block.size());
            },
            problem);
        EXPECT_EQ(whole, row.failure == UserFileFailure::none) << row.path;
        if (whole) {
            EXPECT_EQ(blocks, content) << row.path;
            // 3 * kUserFileBlock + 17 bytes arrive as three full blocks and one of 17.
            EXPECT_EQ(given, 4u) << "read in blocks";
        } else {
            EXPECT_EQ(given, 0u) << row.path;
        }
    }
}

// The bound is checked twice: against the length when the file is opened, and against the bytes
// met while reading, since a file can grow in between.
TEST_F(UserFiles, RefusesAFileLongerThanTheBoundFromItsLengthAndWhileItGrows) {
    // The default bound: a sparse file of 2 GiB and one byte is refused from its length alone.
    makeSparse(path("huge"), kMaxUserFileSize + 1);
    UserFileProblem problem;
    EXPECT_FALSE(UserFile::open(path("huge"), problem));
    EXPECT_EQ(problem.kind, UserFileFailure::tooLarge);
    EXPECT_NE(problem.message.find("2 GiB"), std::string::npos) << problem.message;
    Error error;
    // The same refusal seen through hashing: the kind `tooLarge` survives only in the message, as
    // the code is the general one for unreadable files.
    EXPECT_FALSE(digestFile(HashAlgorithm::sha256, path("huge"), error));
    EXPECT_EQ(error.code, kFileUnreadable);
    EXPECT_NE(error.message.find("larger than 2 GiB"), std::string::npos) << error.message;

    // A bound given by the caller: exactly at the bound is read, one byte more is not.
    constexpr uint64_t bound = 200 * 1024;
    writeBytes(path("at-bound"), pattern(bound));
    // The bound is inclusive: 204800 bytes pass with a bound of 204800, and the sparse file of
    // 204801 below does not.
    EXPECT_EQ(readUserFile(path("at-bound"), problem, bound), pattern(bound)) << problem.message;
    makeSparse(path("over-bound"), bound + 1);
    EXPECT_FALSE(readUserFile(path("over-bound"), problem, bound));
    EXPECT_EQ(problem.kind, UserFileFailure::tooLarge);
    EXPECT_FALSE(digestFile(HashAlgorithm::sha256, path("over-bound"), error, bound));
    EXPECT_EQ(error.code, kFileUnreadable);

    // A file within the bound when opened that grows beyond it while it is read.
    writeBytes(path("growing"), pattern(1000));
    // The open succeeds because the file has only 1000 bytes at this moment.
    auto file = UserFile::open(path("growing"), problem, bound);
    ASSERT_TRUE(file) << problem.message;
    // Appends through a second handle after the length was checked. The file now has 1000 + 204800
    // = 205800 bytes, 1000 more than the bound, so only the check while reading can notice.
    std::ofstream(path("growing"), std::ios::binary | std::ios::app) << pattern(bound);
    std::vector<unsigned char> block(kUserFileBlock);
    uint64_t total = 0;
    std::optional<size_t> n;
    while ((n = file->read(block, problem)) && *n > 0) total += *n;
    // The loop stops both at the end, where the read gives 0, and on failure, where it gives
    // nullopt. Only nullopt is right here: a 0 would pass off a cut file as a whole one.
    EXPECT_FALSE(n) << "the end of a file beyond the bound is never reported as its end";
    EXPECT_EQ(problem.kind, UserFileFailure::tooLarge);
    // Bytes beyond the bound are not handed out, even in the read that finds them.
    EXPECT_LE(total, bound);
}

TEST_F(UserFiles, TheBioStreamsTheFileAndEndsWithTheProblemWhenItGrowsBeyondTheBound) {
    const std::string content = pattern(2 * kUserFileBlock + 5);
    writeBytes(path("file"), content);
    UserFileProblem problem;
    auto file = UserFile::open(path("file"), problem);
    ASSERT_TRUE(file) << problem.message;
    // The BIO fills in `problem` during later reads, so `problem` has to outlive it; here it is
    // declared first and therefore destroyed last.
    BioPtr bio = userFileBio(*file, problem);
    ASSERT_TRUE(bio);
    std::string read;
    char buffer[4096];
    // BIO_read gives zero or less both at the end and on failure, so the loop cannot tell them
    // apart. That is why `problem` is checked afterwards.
    for (int n; (n = BIO_read(bio.get(), buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(read, content);
    EXPECT_FALSE(problem) << problem.message;
    EXPECT_EQ(BIO_eof(bio.get()), 1);

    constexpr uint64_t bound = 10000;
    writeBytes(path("growing"), pattern(100));
    auto growing = UserFile::open(path("growing"), problem, bound);
    ASSERT_TRUE(growing) << problem.message;
    // 100 bytes at opening, 10100 after this append, against a bound of 10000.
    std::ofstream(path("growing"), std::ios::binary | std::ios::app) << pattern(bound);
    BioPtr growingBio = userFileBio(*growing, problem);
    ASSERT_TRUE(growingBio);
    size_t total = 0;
    for (int n; (n = BIO_read(growingBio.get(), buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(n);
    EXPECT_LE(total, bound);
    EXPECT_EQ(problem.kind, UserFileFailure::tooLarge) << "kept for the caller to check after OpenSSL";
}

TEST_F(UserFiles, DigestOfAFileHashesItsBytesAndRefusesDevicesAtOnce) {
    // One byte more than a block, so a digest that took in only the first block would come out
    // different.
    const std::string content = pattern(kUserFileBlock + 1);
    writeBytes(path("file"), content);
    Error error;
    const auto fromFile = digestFile(HashAlgorithm::sha256, path("file"), error);
    ASSERT_TRUE(fromFile) << error.message;
    const auto fromBytes = digest(HashAlgorithm::sha256,
                                  ByteView(reinterpret_cast<const unsigned char*>(content.data()), content.size()), error);
    // `fromFile` is known to hold a value by now, so equality also proves that hashing the bytes
    // in memory succeeded.
    EXPECT_EQ(fromFile, fromBytes);

    EXPECT_FALSE(digestFile(HashAlgorithm::sha256, "/dev/zero", error)) << "would never end if read";
    EXPECT_EQ(error.code, kFileUnreadable);
    EXPECT_NE(error.message.find("not a regular file"), std::string::npos) << error.message;
    EXPECT_FALSE(digestFile(HashAlgorithm::sha256, path("missing"), error));
    EXPECT_EQ(error.code, kFileUnreadable);
    EXPECT_EQ(error.message, "cannot read the file: " + path("missing"));
}

// Uses lstat, so a link would show its own mode and not its target's. The failure value has bits
// outside 07777 and can match no real mode.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

// Tells whether a name still stands for the same file; lstat keeps it from looking through a link.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(UserFiles, WritesANewFileOrReplacesARegularOneAtomically) {
    UserFileProblem problem;
    ASSERT_TRUE(writeUserFile(path("new.pfx"), "first", problem)) << problem.message;
    EXPECT_EQ(contentOf(path("new.pfx")), "first");
    EXPECT_EQ(modeOf(path("new.pfx")), 0600u);

    // A reader of the old file keeps reading the old file: the new one is renamed over its name.
    const ino_t before = inodeOf(path("new.pfx"));
    // Opened before the second write, this descriptor holds on to the old file after its name is
    // taken over. It also keeps the old inode number from being reused, which makes the comparison
    // below reliable.
    const UniqueFd reader(::open(path("new.pfx").c_str(), O_RDONLY | O_CLOEXEC));
    // The explicit length of 8 (six letters, a null and a newline) keeps the string from ending at
    // the null, so the test proves that binary content is written whole.
    ASSERT_TRUE(writeUserFile(path("new.pfx"), std::string("second\0\n", 8), problem)) << problem.message;
    EXPECT_EQ(contentOf(path("new.pfx")), std::string("second\0\n", 8));
    EXPECT_NE(inodeOf(path("new.pfx")), before);
    char old[16] = {};
    // Exactly the 5 bytes of "first": the second write neither cut nor overwrote the file that is
    // still open. The zeroed buffer supplies the terminator for the string below.
    EXPECT_EQ(::read(reader.get(), old, sizeof old), 5);
    EXPECT_EQ(std::string(old), "first");
    EXPECT_EQ(folderEntries(folder_.path()), std::vector<std::string>{"new.pfx"}) << "no temporary file is left";
}

TEST_F(UserFiles, RefusesToWriteThroughALinkOverAFolderOrAnyOtherFileAndChangesNothing) {
    writeBytes(path("target"), "the target");
    fs::create_symlink(path("target"), path("link"));
    fs::create_symlink(path("nowhere"), path("dangling"));
    fs::create_symlink(folder_.path(), path("link-to-folder"));
    fs::create_directory(path("folder"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const UniqueFd socket = bindSocket(path("socket"));
    // Taken once the set-up is complete, so the comparison at the end shows any name the refused
    // writes added or removed.
    const auto entries = folderEntries(folder_.path());

    // A link is refused as a link whatever it leads to: a file, nothing or a folder. A missing or
    // unsuitable parent folder gives `unwritable`, unlike reading, where a path below a file is
    // `missing`.
    const struct {
        std::string path;
        UserFileFailure failure;
    } cases[] = {
        {path("link"), UserFileFailure::link},
        {path("dangling"), UserFileFailure::link},
        {path("link-to-folder"), UserFileFailure::link},
        {path("folder"), UserFileFailure::notAFile},
        {path("fifo"), UserFileFailure::notAFile},
        {path("socket"), UserFileFailure::notAFile},
        {path("no-folder") + "/file.pfx", UserFileFailure::unwritable},
        {path("target") + "/file.pfx", UserFileFailure::unwritable},
        {"", UserFileFailure::missing},
    };
    for (const auto& row : cases) {
        UserFileProblem problem;
        EXPECT_FALSE(writeUserFile(row.path, "written", problem)) << row.path;
        EXPECT_EQ(problem.kind, row.failure) << row.path << ": " << problem.message;
        EXPECT_FALSE(problem.message.empty()) << row.path;
    }
    EXPECT_EQ(contentOf(path("target")), "the target");
    EXPECT_FALSE(fs::exists(path("nowhere"))) << "nothing is made where a dangling link points";
    EXPECT_TRUE(fs::is_symlink(path("link")));
    // symlink_status does not follow links, so a link put in the folder's place would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(path("folder"))));
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
    EXPECT_EQ(folderEntries(folder_.path()), entries) << "no temporary file is left";
    // The listing above holds only the names at the top, so the inside of the folder needs its own
    // look. An empty list, not nullopt, also shows that it could be read.
    EXPECT_EQ(folderEntries(path("folder")), std::vector<std::string>{});
}

}  // namespace
}  // namespace lumivane::token
