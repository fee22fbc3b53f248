/*
 * Runs AppLogger against a real temporary folder with a fixed clock, so that stamps and file names
 * can be compared as exact text. Lines are observed in two places: a recording sink, which gets
 * them once set, and the day's numbered log file, which needs enable() first and a private folder.
 * The tests cover line format and escaping, the choice of folder, name and sequence number,
 * rollover, and writing from several threads. Some cases build a second logger, because the
 * sequence and file name are settled when file logging is enabled.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/logger.h"
#include "common/text.h"
#include "support/agent_process.h"
#include "support/test_doubles.h"

using namespace lumivane;
using lumivane::test::TempFolder;
using lumivane::test::readText;
using lumivane::test::RecordingSink;

namespace {

// Supplies both the 20240105 in the file names and the stamp 2024/01/05 09:30:00.123 in the lines.
constexpr LocalTime kNow{2024, 1, 5, 9, 30, 0, 123};

// Member order matters: tmp must exist before folder is derived from it, and log, declared last,
// is destroyed before the temporary folder.
class Logger : public ::testing::Test {
protected:
    TempFolder tmp;
    std::string folder = tmp.path() + "/vesk_Lumivane";
    AppLogger log{[] { return kNow; }};

    // Mode 0700 is needed for file logging: a folder open to others is refused, as
    // FolderOpenToOthersIsNotUsed shows.
    void SetUp() override { ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0); }
    // Pads the sequence to three digits, so file(1) ends in Basic.log.20240105-001.
    std::string file(int sequence) {
        char name[64];
        std::snprintf(name, sizeof name, "/Basic.log.20240105-%03d", sequence);
        return folder + name;
    }
    void touch(int sequence) { std::ofstream(file(sequence)) << "x\n"; }
    // Passes the parent with its trailing slash; the logger itself finds vesk_Lumivane below it.
    void enable() { log.enableFileLogging(tmp.path() + "/", "Basic"); }
};

}  // namespace

TEST_F(Logger, LinesHaveTheStampLevelAndValueForms) {
    RecordingSink sink;
    log.setSink(&sink);
    log.logDebug("訊息");
    log.logDebugInt("n", -5);
    log.logDebugDword("d", 0xBEEF);
    log.logErrorDword("e", 5);
    log.logDebugText("t", "值");
    log.logError("\xFF bad");  // not valid text: only the prefix is left
    // Stops here if a line is missing, since the checks below index all six.
    ASSERT_EQ(sink.lines.size(), 6u);
    EXPECT_EQ(sink.lines[0], "[2024/01/05 09:30:00.123] DEBUG - 訊息");
    EXPECT_EQ(sink.lines[1], "[2024/01/05 09:30:00.123] DEBUG - n = (int)-5");
    EXPECT_EQ(sink.lines[2], "[2024/01/05 09:30:00.123] DEBUG - d = (DWORD)0x0000beef");
    EXPECT_EQ(sink.lines[3], "[2024/01/05 09:30:00.123] ERROR - e = (DWORD)0x00000005");
    EXPECT_EQ(sink.lines[4], "[2024/01/05 09:30:00.123] DEBUG - t = 值");
    EXPECT_EQ(sink.lines[5], "[2024/01/05 09:30:00.123] ERROR - ");
}

TEST_F(Logger, LongTextValuesShowTheirFirst1000BytesAndLength) {
    RecordingSink sink;
    log.setSink(&sink);
    log.logDebugText("m", std::string(999, 'a'));
    // The suffix starts at exactly 1000 bytes, although nothing is cut yet; 999 bytes are shown
    // bare.
    log.logDebugText("m", std::string(1000, 'b'));
    log.logDebugText("m", std::string(1500, 'c'));
    EXPECT_EQ(sink.lines[0], "[2024/01/05 09:30:00.123] DEBUG - m = " + std::string(999, 'a'));
    EXPECT_EQ(sink.lines[1], "[2024/01/05 09:30:00.123] DEBUG - m = " + std::string(1000, 'b') + " ... length=1000 bytes");
    EXPECT_EQ(sink.lines[2], "[2024/01/05 09:30:00.123] DEBUG - m = " + std::string(1000, 'c') + " ... length=1500 bytes");
}

TEST_F(Logger, NoFolderNoFileButTheWindowStillGetsLines) {
    ::rmdir(folder.c_str());
    RecordingSink sink;
    log.setSink(&sink);
    // The missing folder is not created: logging goes on through the sink alone.
    enable();
    log.logDebug("x");
    EXPECT_TRUE(log.logDirectory().empty());
    EXPECT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(::access(file(1).c_str(), F_OK), -1);
}

TEST_F(Logger, FolderOpenToOthersIsNotUsed) {
    ::chmod(folder.c_str(), 0777);
    enable();
    log.logDebug("x");
    EXPECT_TRUE(log.logDirectory().empty());
    EXPECT_EQ(::access(file(1).c_str(), F_OK), -1);
}

TEST_F(Logger, SequenceContinuesTheHighestFileOfTheDay) {
    struct Case {
        int existing;
        // Four files continue in number 4 rather than opening a fifth, an empty folder starts at
        // 1, and 199 files make the sequence 0.
        int expected;
    } cases[] = {{0, 1}, {1, 1}, {4, 4}, {199, 0}};
    for (const auto& c : cases) {
        // Goes through a shell because the star must be expanded; it stands outside the quotes
        // around the folder.
        test::runProgram({"sh", "-c", "rm -f '" + folder + "'/*"});
        for (int i = 1; i <= c.existing; ++i) touch(i);
        AppLogger fresh{[] { return kNow; }};
        fresh.enableFileLogging(tmp.path() + "/", "Basic");
        EXPECT_EQ(fresh.logSequence(), c.expected) << c.existing << " files";
    }
}

TEST_F(Logger, FilesArePrivateAndLinesAreWholeUnderConcurrency) {
    enable();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) log.logDebugInt("thread", t);
        });
    }
    // All writers must be done before the file is read and counted: 4 threads with 200 lines each
    // give 800.
    for (auto& th : threads) th.join();
    const std::string text = readText(file(1));
    size_t lines = 0;
    for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; ++pos) ++lines;
    EXPECT_EQ(lines, 800u);
    EXPECT_EQ(text.find("[2024/01/05 09:30:00.123] DEBUG - thread = (int)"), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(file(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Logger, RollsOverAfterTheLineThatCrossesTheLimit) {
    enable();
    {
        std::ofstream big(file(1), std::ios::binary);
        // Leaves the file ten bytes short of 0xA14000, which the next line's stamp alone exceeds.
        // The file grows after enable(), so a size remembered from then would miss the rollover.
        big << std::string(0xA14000 - 10, 'x');
    }
    log.logDebug("crossing");  // still goes to 001 and makes it too long
    log.logDebug("next");
    EXPECT_NE(readText(file(1)).find("crossing"), std::string::npos);
    EXPECT_EQ(readText(file(1)).find("next"), std::string::npos);
    EXPECT_NE(readText(file(2)).find("next"), std::string::npos);
    EXPECT_EQ(log.logSequence(), 2);
}

TEST_F(Logger, LogFolderRemovedWhileRunningLosesOnlyThoseLines) {
    enable();
    log.logDebug("first");
    test::runProgram({"rm", "-rf", folder});
    EXPECT_NO_THROW(log.logDebug("lost"));
    ::mkdir(folder.c_str(), 0700);
    log.logDebug("back");
    // A handle kept open from the first line would still write to the deleted file; finding the
    // line here shows that the path is opened anew.
    EXPECT_NE(readText(file(1)).find("back"), std::string::npos);
}

namespace {

// The file's bytes that are control characters other than the line ends.
std::vector<int> rawControls(const std::string& text) {
    std::vector<int> found;
    for (const char c : text) {
        // Without the cast, a signed char would make the bytes of Chinese text negative, and they
        // would count as below 0x20.
        const auto b = static_cast<uint8_t>(c);
        if ((b < 0x20 && b != '\n') || b == 0x7F) found.push_back(b);
    }
    return found;
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST_F(Logger, OutsideTextMakesOneLineWithItsControlsEscaped) {
    using namespace std::string_literals;
    enable();
    RecordingSink sink;
    log.setSink(&sink);
    // The s suffix keeps the NUL and what follows it; the CR LF would otherwise start a line that
    // looks like a genuine record.
    const std::string forged = "x\r\n[2026/01/01 00:00:00.000] DEBUG - forged\x1b[2J\0end"s;
    log.logDebugText("執行 Function", forged);
    log.logError("component: " + forged);  // a component's message inside the agent's text
    log.logErrorText("setting.ini: InstallDir", forged);
    // The cut is made before escaping: 1000 newlines become 4000 characters, while the length
    // given is that of the original value.
    log.logDebugText("m", std::string(1500, '\n'));  // cut: 1,000 escapes and the length
    log.logDebugText("bad", "\xFF\n");                // not valid text: left out, as before

    const std::string escaped = "x\\x0D\\x0A[2026/01/01 00:00:00.000] DEBUG - forged\\x1B[2J\\x00end";
    ASSERT_EQ(sink.lines.size(), 5u);
    EXPECT_EQ(sink.lines[0], "[2024/01/05 09:30:00.123] DEBUG - 執行 Function = " + escaped);
    EXPECT_EQ(sink.lines[1], "[2024/01/05 09:30:00.123] ERROR - component: " + escaped);
    EXPECT_EQ(sink.lines[2], "[2024/01/05 09:30:00.123] ERROR - setting.ini: InstallDir = " + escaped);
    std::string cut;
    for (int i = 0; i < 1000; ++i) cut += "\\x0A";
    EXPECT_EQ(sink.lines[3], "[2024/01/05 09:30:00.123] DEBUG - m = " + cut + " ... length=1500 bytes");
    EXPECT_EQ(sink.lines[4], "[2024/01/05 09:30:00.123] DEBUG - bad = ");

    // The file has the window's lines, one record each, and no raw control byte.
    const std::string text = readText(file(1));
    EXPECT_EQ(lineCount(text), 5u);
    EXPECT_EQ(rawControls(text), std::vector<int>{});
    std::string lines;
    for (const std::string& line : sink.lines) lines += line + "\n";
    // Byte for byte the same as the window's lines, each ended by one newline.
    EXPECT_EQ(text, lines);
}

TEST_F(Logger, ANameThatIsNoFileNameWritesTheDefaultFileInTheFolder) {
    using namespace std::string_literals;
    // A parent path, a slash, a NUL, an empty name and 65 characters: each must fall back to
    // Basic, the name file(1) looks for.
    for (const std::string& name : {"../escape"s, "a/b"s, "x\0"s, ""s, std::string(65, 'n')}) {
        test::runProgram({"sh", "-c", "rm -rf '" + folder + "'/* '" + tmp.path() + "/escape'*"});
        AppLogger fresh{[] { return kNow; }};
        fresh.enableFileLogging(tmp.path() + "/", name);
        fresh.logDebug("line");
        EXPECT_NE(readText(file(1)).find("DEBUG - line"), std::string::npos) << escapedForLog(name);
        // Exactly one entry, so the refused name left no second file beside the default one.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << escapedForLog(name);
        // Where ../escape would have landed, one level above the log folder.
        EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/escape.log.20240105-001"));
    }
    // An ordinary name is the file's name.
    AppLogger named{[] { return kNow; }};
    named.enableFileLogging(tmp.path() + "/", "安控");
    named.logDebug("line");
    EXPECT_NE(readText(folder + "/安控.log.20240105-001").find("DEBUG - line"), std::string::npos);
}
