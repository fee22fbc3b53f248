// What the component libraries ask of files: whether a path is a regular file, and folders made
// with their parents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/files.h"
#include "support/agent_process.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;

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
        errno = 0;
        const auto regular = isRegularFile(row.path);
        const int error = errno;
        EXPECT_EQ(regular, row.regular) << row.path;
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
        EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
    }
    EXPECT_TRUE(makeFolders(deep + "/", 0700)) << "existing folders are fine";

    std::ofstream(folder.path() + "/file") << "x";
    errno = 0;
    const bool made = makeFolders(folder.path() + "/file/d", 0700);
    const int error = errno;
    EXPECT_FALSE(made);
    EXPECT_EQ(error, ENOTDIR);
}

}  // namespace
}  // namespace lumivane
