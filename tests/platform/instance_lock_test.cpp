// The single-instance lock: only in a folder of the user's own, only from a regular file of the
// user's own, and a refusal that says why.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "support/agent_process.h"
#include "support/scoped_environment.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;

// Part of the lock's file name and of the refusal text, so lockIn and the expected messages are
// both built from it.
constexpr const char* kProgram = "lumivane-lock-test";

class InstanceLockTest : public ::testing::Test {
public:  // the case tables reach the fixture through a reference
    // The folder table calls this again for each row after wiping the root, so it has to put back
    // every variable a row may change, not only set up the first run. Mode 0700 has no bits for
    // group or others, so the runtime folder starts out acceptable whatever the umask.
    void SetUp() override {
        ::mkdir(home().c_str(), 0700);
        ::mkdir(run().c_str(), 0700);
        environment_.set("HOME", home());
        environment_.set("XDG_RUNTIME_DIR", run());
        environment_.unset("XDG_CACHE_HOME");
        // lockIn expects a name made of the program and the user id alone, so the tests run with
        // no session id set.
        environment_.unset("XDG_SESSION_ID");
    }

    std::string home() const { return root_ / "home"; }
    std::string run() const { return root_ / "run"; }
    std::string cacheFolder() const { return home() + "/.cache/lumivane"; }
    // For user id 1000 the runtime folder's lock is run/lumivane-lock-test.1000.lock under the
    // root.
    std::string lockIn(const std::string& folder) const {
        return folder + "/" + kProgram + "." + std::to_string(::getuid()) + ".lock";
    }

    test::TempFolder root_;
    test::ScopedEnvironment environment_;
};

// lstat looks at a link itself and not at its target. A missing file gives 0, which fails the
// comparisons with 0600 and 0700, and the 07777 mask lets a stray setuid or sticky bit fail them
// too.
unsigned modeOf(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each row changes one thing in a fresh set of folders and names the folder that should then be
// chosen. The choice is checked twice: in what privateRuntimeFolder returns, and in where acquire
// really puts its file.
TEST_F(InstanceLockTest, TheFolderIsOneOnlyTheUserCanWriteTo) {
    const struct {
        const char* label;
        std::function<void(InstanceLockTest&)> prepare;
        std::function<std::string(const InstanceLockTest&)> expected;  // empty: refused
    } cases[] = {
        {"the runtime folder", [](auto&) {}, [](const auto& t) { return t.run(); }},
        {"a world-writable runtime folder is passed over",
         [](auto& t) { ::chmod(t.run().c_str(), 0777); }, [](const auto& t) { return t.cacheFolder(); }},
        {"a group-writable one too", [](auto& t) { ::chmod(t.run().c_str(), 0770); },
         [](const auto& t) { return t.cacheFolder(); }},
        {"a link to a private folder is no runtime folder",
         [](auto& t) {
             // The real folder keeps its owner and its 0700 mode under the new name, so the link
             // is the only thing left to object to.
             fs::rename(t.run(), t.run() + ".real");
             fs::create_directory_symlink(t.run() + ".real", t.run());
         },
         [](const auto& t) { return t.cacheFolder(); }},
        {"no runtime folder", [](auto& t) { t.environment_.unset("XDG_RUNTIME_DIR"); },
         [](const auto& t) { return t.cacheFolder(); }},
        {"a runtime folder that is not there", [](auto& t) { fs::remove(t.run()); },
         [](const auto& t) { return t.cacheFolder(); }},
        {"XDG_CACHE_HOME",
         [](auto& t) {
             // The runtime folder would be taken first, so it has to go before the cache variable
             // can matter. Nothing creates home/cache here: acquire has to succeed although the
             // folder is not there yet.
             t.environment_.unset("XDG_RUNTIME_DIR");
             t.environment_.set("XDG_CACHE_HOME", t.home() + "/cache");
         },
         [](const auto& t) { return t.home() + "/cache/lumivane"; }},
        {"a relative XDG_CACHE_HOME is ignored",
         [](auto& t) {
             t.environment_.unset("XDG_RUNTIME_DIR");
             t.environment_.set("XDG_CACHE_HOME", "cache");
         },
         [](const auto& t) { return t.cacheFolder(); }},
        {"an existing cache folder that others can write to is refused",
         [](auto& t) {
             t.environment_.unset("XDG_RUNTIME_DIR");
             // The mode is set in a separate step because the umask would strip the write bits
             // from a newly created folder.
             fs::create_directories(t.cacheFolder());
             ::chmod(t.cacheFolder().c_str(), 0777);
         },
         [](const auto&) { return std::string(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // This removes the root folder itself, so it must be made again before SetUp, whose mkdir
        // calls create one level each and do not check for failure.
        fs::remove_all(root_.path());
        fs::create_directory(root_.path());
        SetUp();
        c.prepare(*this);
        const std::string expected = c.expected(*this);
        std::string problem;
        const std::string folder = privateRuntimeFolder(problem);
        EXPECT_EQ(folder, expected);
        std::string refusal;
        // Held until the end of the iteration, so it is let go before the next row wipes the
        // folders and tries for a lock of its own.
        const auto lock = InstanceLock::acquire(kProgram, &refusal);
        if (expected.empty()) {
            EXPECT_NE(problem.find(cacheFolder()), std::string::npos) << problem;
            EXPECT_FALSE(lock);
            EXPECT_NE(refusal.find(cacheFolder()), std::string::npos) << refusal;
            EXPECT_FALSE(fs::exists(lockIn(cacheFolder()))) << "nothing is made in a folder that others can write to";
            continue;
        }
        ASSERT_TRUE(lock) << refusal;
        EXPECT_EQ(modeOf(lockIn(expected)), 0600u);
        // The rows that end here never make the cache folder themselves, so its mode is the one
        // acquire or privateRuntimeFolder gave it. The runtime folder got its mode from SetUp and
        // would prove nothing.
        if (expected == cacheFolder()) {
            EXPECT_EQ(modeOf(cacheFolder()), 0700u) << "made 0700";
        }
    }
}

TEST_F(InstanceLockTest, ASecondHolderIsToldWhereTheLockIs) {
    std::string refusal;
    std::optional<InstanceLock> first = InstanceLock::acquire(kProgram, &refusal);
    ASSERT_TRUE(first) << refusal;
    // Both attempts come from one process, so the lock has to exclude a second holder inside the
    // process as well as in another one.
    EXPECT_FALSE(InstanceLock::acquire(kProgram, &refusal));
    EXPECT_EQ(refusal, std::string("another copy of ") + kProgram + " already runs in this session (its lock is " +
                           lockIn(run()) + ")");
    // The moved-from object is still alive below, but the lock now belongs to the new one: it
    // stays held after the move, and releasing the new object alone is enough to free it.
    InstanceLock moved(std::move(*first));
    EXPECT_FALSE(InstanceLock::acquire(kProgram));
    moved.release();
    EXPECT_TRUE(InstanceLock::acquire(kProgram));
}

// A lock file that is not a plain file of the user's own is never used: not through a link (to
// a file of the user's own or not), not a FIFO (whose open must not wait), not a folder.
TEST_F(InstanceLockTest, OnlyARegularFileOfTheUsersOwnIsUsed) {
    const std::string lock = lockIn(run());
    const struct {
        const char* label;
        std::function<void()> make;
    } cases[] = {
        {"a link", [&] {
             test::writeText(root_ / "elsewhere", "");
             fs::create_symlink(root_ / "elsewhere", lock);
         }},
        {"a dangling link", [&] { fs::create_symlink(root_ / "missing", lock); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(lock); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes a link without touching its target, and copes equally with a FIFO, a folder or,
        // in the first row, nothing at all.
        fs::remove_all(lock);
        c.make();
        std::string refusal;
        EXPECT_FALSE(InstanceLock::acquire(kProgram, &refusal));
        EXPECT_NE(refusal.find(lock), std::string::npos) << refusal;
        // An open that creates files would follow the dangling link and make its target, so the
        // target's absence shows that the link was not followed.
        EXPECT_FALSE(fs::exists(root_ / "missing")) << "nothing made through the link";
    }
    // With the last obstacle gone the same path can be locked, so the refusals came from the kind
    // of file and not from the folder or a lock left held.
    fs::remove_all(lock);
    EXPECT_TRUE(InstanceLock::acquire(kProgram));
}

TEST_F(InstanceLockTest, ALockFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
    const std::string lock = lockIn(run());
    // Root can open the file whoever owns it, so after the chown only a check of the owner can
    // lead to the refusal.
    test::writeText(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);  // nobody
    std::string refusal;
    EXPECT_FALSE(InstanceLock::acquire(kProgram, &refusal));
    EXPECT_EQ(refusal, "the lock file " + lock + " is not a file of this user; remove it");
}

}  // namespace
}  // namespace lumivane
