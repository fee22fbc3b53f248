// A sealed copy holds the bytes of one read of a file: later changes to the file do not reach
// it, nobody can write to it, and only a regular file of the expected length is read at all.
#include "platform/sealed_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "support/agent_process.h"

namespace lumivane {
namespace {

TEST(SealedCopy, KeepsTheBytesOfItsOneReadAndCannotBeChanged) {
    test::TempFolder folder;
    const std::string path = folder / "VESKCARD.dll";
    const std::string content(200000, 'c');
    test::writeText(path, content);
    std::string error;
    const SealedCopyPtr copy = SealedCopy::read(path, error, content.size());
    ASSERT_TRUE(copy) << error;
    EXPECT_EQ(copy->path(), path);

    test::writeText(path, "written over");
    std::filesystem::remove(path);
    EXPECT_EQ(copy->bytes(), content);
    std::string blocks;
    EXPECT_TRUE(copy->forEachBlock([&blocks](std::string_view block) { blocks += block; }));
    EXPECT_EQ(blocks, content) << "read back in blocks, the same bytes";

    const int fd = copy->descriptor();
    EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(fd, 0), 0);
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, 0), -1) << "the seals are sealed too";
    EXPECT_EQ(copy->bytes(), content);
}

// The copy is hashed as it is read: its digest is SHA-256 of the prefix and the bytes, for a file
// of several read blocks as for an empty one.
TEST(SealedCopy, ItsDigestIsTakenWhileItIsCopied) {
    test::TempFolder folder;
    for (const size_t size : {size_t{0}, size_t{1}, size_t{(256 << 10) + 7}, size_t{3 << 20}}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + 7);
        const std::string path = folder / ("file" + std::to_string(size));
        test::writeText(path, content);
        std::string error;
        const SealedCopyPtr plain = SealedCopy::read(path, error);
        const SealedCopyPtr keyed = SealedCopy::read(path, error, std::nullopt, "key of the list");
        ASSERT_TRUE(plain && keyed) << error;
        EXPECT_EQ(plain->digest(), sha256(content)) << size;
        EXPECT_EQ(keyed->digest(), sha256("key of the list" + content)) << size;
        EXPECT_EQ(keyed->bytes(), content);
    }
}

TEST(SealedCopy, ReadsOnlyARegularFileOfTheExpectedLength) {
    test::TempFolder folder;
    test::writeText(folder / "file", "12345");
    test::writeText(folder / "empty", "");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((folder / "folder").c_str(), 0700), 0);
    const struct {
        const char* name;
        std::optional<uint64_t> expectedSize;
        const char* bytes;  // null: no copy
        const char* error;  // what the error says after the path
    } cases[] = {
        {"file", std::nullopt, "12345", ""},
        {"file", 5, "12345", ""},
        {"file", 4, nullptr, ": 5 bytes, not 4"},
        {"empty", std::nullopt, "", ""},
        {"missing", std::nullopt, nullptr, ": No such file or directory"},
        {"fifo", std::nullopt, nullptr, ": not a regular file"},  // and does not wait for a writer
        {"folder", std::nullopt, nullptr, ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const SealedCopyPtr copy = SealedCopy::read(folder / c.name, error, c.expectedSize);
        if (c.bytes) {
            ASSERT_TRUE(copy) << error;
            EXPECT_EQ(copy->bytes(), c.bytes);
        } else {
            EXPECT_FALSE(copy);
            EXPECT_EQ(error, folder / c.name + c.error);
        }
    }
}

}  // namespace
}  // namespace lumivane
