// What the component libraries ask of files: whether a path is a regular file, and folders made
// with their parents.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;

// Pins the file helpers of the platform layer against real files, links, folders and FIFOs in
// temporary folders. The path helpers answer with an optional or a bool, and where the reason
// matters the tests read errno straight after the call. An opened `RegularFile` keeps one read
// position that its reading methods share. The last tests cover the identity of a file, which
// combines its size, its stamps and which file it is, and the wait before such an identity counts
// as settled.
TEST(IsRegularFile, TellsFilesFromOtherPathsAndWhyNone) {
    test::TempFolder folder;
    const std::string file = folder.path() + "/file";
    std::ofstream(file) << "x";
    fs::create_symlink(file, folder.path() + "/link");
    const struct {
        std::string path;
        std::optional<bool> regular;
        int error;  // errno when nullopt
    } cases[] = {
        {file, true, 0},
        {folder.path() + "/link", true, 0},
        {folder.path(), false, 0},
        {folder.path() + "/missing", std::nullopt, ENOENT},
        {file + "/below", std::nullopt, ENOTDIR},
    };
    for (const auto& row : cases) {
        // Cleared first, so that a value left by an earlier call cannot pass for this one's.
        errno = 0;
        const auto regular = isRegularFile(row.path);
        // Copied at once, because the checks that follow may make calls that change errno.
        const int error = errno;
        EXPECT_EQ(regular, row.regular) << row.path;
        // errno means something only when there is no answer; "not a regular file" is an answer
        // and sets no expectation.
        if (!row.regular) {
            EXPECT_EQ(error, row.error) << row.path;
        }
    }
}

TEST(MakeFolders, MakesEveryMissingParentWithTheModeAndStopsAtAFile) {
    test::TempFolder folder;
    const std::string deep = folder.path() + "/a/b/c";
    ASSERT_TRUE(makeFolders(deep, 0700));
    for (const std::string& path : {folder.path() + "/a", folder.path() + "/a/b", deep}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // The parents get the mode too, not only the last folder. 0700 has no bits that a usual
        // umask such as 022 would take away, so the exact comparison holds.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
    }
    EXPECT_TRUE(makeFolders(deep + "/", 0700)) << "existing folders are fine";

    std::ofstream(folder.path() + "/file") << "x";
    errno = 0;
    // A file stands where a folder is needed, so the call has to fail with ENOTDIR and not take
    // the existing name for a folder.
    const bool made = makeFolders(folder.path() + "/file/d", 0700);
    const int error = errno;
    EXPECT_FALSE(made);
    EXPECT_EQ(error, ENOTDIR);
}

// lstat shows the mode of the name itself, not of a link's target; the failure value lies outside
// 07777 and so equals no real mode.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

TEST(FolderEntries, ListsNamesSortedAndNothingForWhatIsNoFolder) {
    test::TempFolder folder;
    for (const char* name : {"b.DLL", "a", ".hidden", "B"}) std::ofstream(folder / name) << "x";
    ASSERT_EQ(::mkdir((folder / "sub").c_str(), 0700), 0);
    // The target does not exist, yet the name must be listed: the listing is about names and not
    // about what they lead to.
    fs::create_symlink("missing-target", folder / "dangling");
    // Sorted by byte value: the dot comes before capitals and capitals before small letters, so
    // "B" precedes "a".
    EXPECT_EQ(folderEntries(folder.path()),
              (std::vector<std::string>{".hidden", "B", "a", "b.DLL", "dangling", "sub"}));
    EXPECT_EQ(folderEntries(folder / "sub"), std::vector<std::string>{}) << "an empty folder is no failure";
    // nullopt marks a failure, as opposed to the empty list for an empty folder above; callers can
    // tell the two apart.
    EXPECT_EQ(folderEntries(folder / "missing"), std::nullopt);
    EXPECT_EQ(folderEntries(folder / "a"), std::nullopt) << "a file is no folder";
}

TEST(RegularFile, OpensOnlyRegularFilesAndNeverWaitsOnAFifo) {
    test::TempFolder folder;
    const std::string file = folder / "file";
    // 102400 bytes and a distinct ending of 3, 102403 in all, so a rest that is cut short shows in
    // both its length and its last bytes.
    std::ofstream(file) << std::string(100 * 1024, 'z') << "end";
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    fs::create_symlink(file, folder / "link");

    const auto opened = RegularFile::open(folder / "link");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 100u * 1024 + 3);
    std::vector<uint8_t> block(10);
    // Moves the read position by 10, so `readRest` has 102393 bytes left to give.
    EXPECT_EQ(opened->read(block), size_t{10});
    std::string rest;
    ASSERT_TRUE(opened->readRest(rest));
    EXPECT_EQ(rest.size(), 100u * 1024 + 3 - 10) << "the rest follows the block read before it";
    EXPECT_EQ(rest.substr(rest.size() - 3), "end");
    // The end is a successful read of 0 bytes and not nullopt, which would mean a failure.
    EXPECT_EQ(opened->read(block), size_t{0}) << "at the end";

    // No writer ever opens the FIFO: a blocking open would hang the test here.
    EXPECT_FALSE(RegularFile::open(folder / "fifo"));
    EXPECT_FALSE(RegularFile::open(folder.path()));
    EXPECT_FALSE(RegularFile::open(folder / "missing"));
}

TEST(AppendToOwnFile, MakesAPrivateFileAppendsAndRefusesLinksAndFolders) {
    test::TempFolder folder;
    const std::string log = folder / "log";
    EXPECT_EQ(appendToOwnFile(log, "one\n"), uint64_t{4});
    // The result is the length of the file after the write and not the bytes written: 4 at first,
    // then 4 + 4 = 8.
    EXPECT_EQ(appendToOwnFile(log, "two\n"), uint64_t{8});
    EXPECT_EQ(readWholeFile(log), "one\ntwo\n");
    EXPECT_EQ(modeOf(log), 0600u);

    fs::create_symlink(log, folder / "link");
    EXPECT_EQ(appendToOwnFile(folder / "link", "three\n"), std::nullopt) << "never through a link";
    EXPECT_EQ(appendToOwnFile(folder.path(), "x"), std::nullopt);
    // The refused call through the link must not have written to its target before failing.
    EXPECT_EQ(readWholeFile(log), "one\ntwo\n");
}

TEST(FileModes, SetKeepAndExecutableFollowTheModeBits) {
    test::TempFolder folder;
    const std::string file = folder / "file";
    std::ofstream(file) << "#!/bin/sh\n";
    // The last row carries a bit above 0777, which setting, reading back and keeping the mode must
    // not drop.
    const struct {
        unsigned mode;
        bool executable;
    } cases[] = {{0600, false}, {0700, true}, {0644, false}, {0755, true}, {04750, true}};
    for (const auto& row : cases) {
        ASSERT_TRUE(setFileMode(file, row.mode)) << std::oct << row.mode;
        EXPECT_EQ(modeOf(file), row.mode) << std::oct << row.mode;
        // The 0644 passed in is only the fallback for a file that does not exist, so it must not
        // show up here.
        EXPECT_EQ(modeToKeep(file, 0644), row.mode) << "an existing file keeps its mode";
        if (::geteuid() != 0) {  // root may run any file with an execute bit anywhere
            EXPECT_EQ(isExecutableFile(file), row.executable) << std::oct << row.mode;
        }
    }
    EXPECT_EQ(modeToKeep(folder / "missing", 0640), 0640u) << "a new file gets the given mode";
    EXPECT_FALSE(setFileMode(folder / "missing", 0600));
    EXPECT_FALSE(isExecutableFile(folder / "missing"));
}

}  // namespace
}  // namespace lumivane

namespace lumivane {
namespace {

// The identity tells every change of a file's content: a write that keeps the length and puts the
// modification time back (the change time moves), and another file renamed over it (a new file).
TEST(FileIdentity, EveryChangeOfTheContentChangesIt) {
    test::TempFolder folder;
    const std::string path = folder / "file";
    test::writeText(path, "first content");
    const auto original = fileIdentity(path);
    ASSERT_TRUE(original);
    // "first content" has 13 bytes, and so has "other content" below; the size therefore cannot
    // give the change away.
    EXPECT_EQ(original->size, 13U);
    EXPECT_EQ(fileIdentity(path), original) << "nothing changed";
    const auto opened = RegularFile::open(path);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->identity(), original) << "the same through the opened file";

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Access time first, then modification time, the order utimensat expects.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    std::optional<FileIdentity> rewritten;
    // A rewrite within the same clock step can leave the change time as it was, so it is repeated
    // until the time moves, for at most 200 tries of 5 ms, about a second of waiting.
    for (int tries = 0; tries < 200 && (!rewritten || rewritten->changed == original->changed); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the kernel's clock moves in steps
        test::writeText(path, "other content");
        // Puts the modification time back, leaving only the change time to tell the rewrite; this
        // call cannot set that one.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        rewritten = fileIdentity(path);
    }
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->modified, original->modified);
    // Writing in place keeps the same file, so the difference found next comes from the change
    // time alone.
    EXPECT_EQ(rewritten->file, original->file);
    EXPECT_NE(rewritten, original);

    // Made while the old file still exists, so the two cannot share an inode number; size and
    // modification time are made equal on purpose.
    test::writeText(path + ".new", "other content");
    ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    const auto replaced = fileIdentity(path);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->file, rewritten->file);
    EXPECT_FALSE(fileIdentity(folder / "missing"));
}

TEST(FileIdentity, SettledOnlyOnceItsStampsLieFarEnoughBack) {
    FileIdentity identity;
    identity.modified = 1000 * kIdentitySettleNanoseconds;
    // The later of the two stamps decides: 5 ns after the modification, so the wait is counted
    // from `changed`.
    identity.changed = identity.modified + 5;
    EXPECT_FALSE(identitySettled(identity, identity.changed));
    // One nanosecond short of the wait is too early, and exactly the full wait is enough.
    EXPECT_FALSE(identitySettled(identity, identity.changed + kIdentitySettleNanoseconds - 1));
    EXPECT_TRUE(identitySettled(identity, identity.changed + kIdentitySettleNanoseconds));
    // With this stamp 10 ns later, the moment that was settled above lies only the wait less 10 ns
    // behind it, so the same call now says no.
    identity.modified = identity.changed + 10;  // a modification time set ahead counts too
    EXPECT_FALSE(identitySettled(identity, identity.changed + kIdentitySettleNanoseconds));
    const int64_t now = wallClockNanoseconds();
    // Also checks the unit: a clock in seconds or milliseconds would stay far below this bound.
    // The 64-bit start keeps the product, 1.7 * 10^18, from overflowing.
    EXPECT_GT(now, int64_t{1700000000} * 1000 * 1000 * 1000);
}

}  // namespace
}  // namespace lumivane
