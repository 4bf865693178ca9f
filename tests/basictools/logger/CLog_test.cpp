/*
 * Tests CLog, the singleton logger whose buildLog formats one line per call and writes it out
 * through a writer thread. LogCapture enables chosen categories from a minimum level and returns
 * the captured output from Stop. LogLines and Message pull the "[LOG] " lines and their message
 * column out of that output. The tests cover the engine lines of a process that logs nothing,
 * filtering by exact category and level, column padding, stream-state isolation, path quoting, the
 * 9999-byte cut, and the writer's restart after a stop.
 */
#include "basictools/logger/CLog.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <regex>

#include "basictools/sharedobject.h"
#include "support/LogCapture.h"

namespace
{

using Norvane::Testing::LogCapture;

// The categorised lines ("[LOG] ...") of the output, in order.
std::vector<std::string> LogLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::size_t position = 0;
    // Each match starts a line at "[LOG] ". If no newline follows, the rest of the output is taken
    // and position jumps to the end, which ends the loop.
    while ((position = output.find("[LOG] ", position)) != std::string::npos)
    {
        const std::size_t end = output.find('\n', position);
        lines.push_back(
            output.substr(position, end == std::string::npos ? std::string::npos : end - position));
        position = end == std::string::npos ? output.size() : end;
    }
    return lines;
}

// The message column of a line.
std::string Message(const std::string& line)
{
    std::size_t position = 0;
    // Skips the four " | " separators before the message. For example, "[LOG] 123 | 0x1 | web |
    // info | hi" gives "hi".
    for (int i = 0; i < 4; ++i)
    {
        position = line.find(" | ", position) + 3;
    }
    return line.substr(position);
}

TEST(CLogLifecycle, ProcessThatLogsNothingPrintsOnlyTheEngineLines)
{
    // Destroying first makes getInstance build a fresh logger, so its initialization line falls
    // inside the capture.
    CSingleton<CLog>::destroyInstance();
    testing::internal::CaptureStdout();
    CLog* log = CSingleton<CLog>::getInstance();
    // With no category enabled through a LogCapture, even an assert-level message is dropped. Only
    // the engine's own lines, with the executable's path, are expected.
    log->buildLog("update_manager", ELogLevel::kAssert, "never shown");
    CSingleton<CLog>::destroyInstance();
    const std::string path = Norvane::GetDyLibFullPath();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "#### Log engine initialization.\n"
              "LOG - START THREAD " +
                  path + "\nLOG - STOP THREAD asked " + path + "\nLOG FLUSH DONE " + path +
                  "\n#### Log engine destruction.\n");
}

TEST(CLogFilter, CategoryAndLevelDecide)
{
    LogCapture capture({"download"}, ELogLevel::kInfo);
    CLog* log = CSingleton<CLog>::getInstance();
    // Categories match exactly and case-sensitively. A kInfo threshold keeps info and warning and
    // drops debug.
    log->buildLog("download", ELogLevel::kDebug, "debug dropped");
    log->buildLog("download", ELogLevel::kInfo, "info kept");
    log->buildLog("Download", ELogLevel::kError, "other case dropped");
    log->buildLog("web", ELogLevel::kError, "no entry dropped");
    log->buildLog("download", ELogLevel::kWarning, "warning kept");
    const std::vector<std::string> lines = LogLines(capture.Stop());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), "info kept");
    EXPECT_EQ(Message(lines[1]), "warning kept");
}

TEST(CLogFormat, ColumnsArePaddedAndLongValuesWrittenWhole)
{
    struct Case
    {
        const char* category;
        ELogLevel level;
        std::string categoryColumn;
        std::string levelColumn;
    };
    // Categories are padded to 15 characters and levels to 6. Longer values, such as the
    // 20-character category or "warning", are written whole.
    const Case cases[] = {
        {"web", ELogLevel::kInfo, "web            ", "info  "},
        {"update_manager", ELogLevel::kWarning, "update_manager ", "warning"},
        {"a_long_category_name", ELogLevel::kAssert, "a_long_category_name", "assert"},
        {"timing", ELogLevel::kNotice, "timing         ", "notice"},
    };
    for (const Case& c : cases)
    {
        LogCapture capture({c.category}, ELogLevel::kDebug);
        CSingleton<CLog>::getInstance()->buildLog(c.category, c.level, "msg ", 42, "-", 'x');
        const std::vector<std::string> lines = LogLines(capture.Stop());
        ASSERT_EQ(lines.size(), 1u) << c.category;
        // The first column is digits padded with spaces; the second is a hexadecimal value with a
        // 0x prefix, padded with spaces.
        const std::regex pattern("\\[LOG\\] ([0-9]+ *) \\| (0x[0-9a-f]+ *) \\| (.*)");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[0], match, pattern)) << lines[0];
        EXPECT_GE(match[1].length(), 6) << lines[0];
        // The first column is padded to six characters, or not at all when its digits are longer,
        // so its width equals max(6, digit count).
        EXPECT_EQ(match[1].str().size(), std::max<std::size_t>(6, match[1].str().find(' ')));
        EXPECT_GE(match[2].length(), 5);
        EXPECT_EQ(match[3].str(), c.categoryColumn + " | " + c.levelColumn + " | msg 42-x");
    }
}

TEST(CLogFormat, StreamStateDoesNotLeakIntoTheNextMessage)
{
    LogCapture capture({"web"}, ELogLevel::kDebug);
    CLog* log = CSingleton<CLog>::getInstance();
    // std::hex and std::showbase apply to this call only. The next call must print 255 and 1.5 in
    // their default form.
    log->buildLog("web", ELogLevel::kDebug, std::hex, std::showbase, 255, " ", 1.5);
    log->buildLog("web", ELogLevel::kDebug, 255, " ", 1.5);
    const std::vector<std::string> lines = LogLines(capture.Stop());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), "0xff 1.5");
    EXPECT_EQ(Message(lines[1]), "255 1.5");
}

TEST(CLogFormat, PathsAreQuotedWithAmpersandEscapes)
{
    std::ostringstream stream;
    // The path is written in quotes, with & doubled and each quote preceded by &, so /tmp/a"b&c
    // becomes "/tmp/a&"b&&c".
    concat(stream, "file ", boost::filesystem::path("/tmp/a\"b&c"), " done");
    EXPECT_EQ(stream.str(), "file \"/tmp/a&\"b&&c\" done");
}

TEST(CLogFormat, LinesOf10000BytesOrMoreAreCutTo9999)
{
    LogCapture capture({"web"}, ELogLevel::kDebug);
    const std::string longText(12000, 'w');
    CSingleton<CLog>::getInstance()->buildLog("web", ELogLevel::kDebug, longText);
    const std::string output = capture.Stop();
    // The span runs from "[LOG] " to the engine's flush line, so the 9999 bytes include the line's
    // prefix columns.
    const std::size_t start = output.find("[LOG] ");
    ASSERT_NE(start, std::string::npos);
    const std::size_t stop = output.find("LOG FLUSH DONE ", start);
    ASSERT_NE(stop, std::string::npos);
    // 9999 bytes, no newline of its own: the engine's next line follows directly.
    EXPECT_EQ(stop - start, 9999u);
    EXPECT_EQ(output[stop - 1], 'w');
}

TEST(CLogWriter, RestartsAfterAStopAndKeepsThreadOrder)
{
    LogCapture capture({"install"}, ELogLevel::kDebug);
    CLog* log = CSingleton<CLog>::getInstance();
    log->buildLog("install", ELogLevel::kInfo, "one");
    // Stopping in the middle means the next buildLog must start the writer again.
    log->StopWorkingThread();
    log->buildLog("install", ELogLevel::kInfo, "two");
    // A line from another thread must arrive too, though its position among the others is not
    // checked.
    std::thread other([log] { log->buildLog("install", ELogLevel::kInfo, "from another thread"); });
    other.join();
    log->buildLog("install", ELogLevel::kInfo, "three");
    const std::string output = capture.Stop();
    // The search starts after the first FLUSH DONE, so the writer's initial START THREAD line is
    // not matched.
    const std::size_t restart = output.find("LOG - START THREAD ", output.find("LOG FLUSH DONE "));
    EXPECT_NE(restart, std::string::npos);
    const std::size_t one = output.find("| one\n");
    const std::size_t two = output.find("| two\n");
    const std::size_t three = output.find("| three\n");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    ASSERT_NE(three, std::string::npos);
    EXPECT_LT(one, restart);
    EXPECT_LT(restart, two);
    EXPECT_LT(two, three);
    EXPECT_NE(output.find("| from another thread\n"), std::string::npos);
}

}  // namespace
