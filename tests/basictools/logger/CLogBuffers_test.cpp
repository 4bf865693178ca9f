/*
 * Drives CLogBuffers directly: text goes into rings, one per writing thread up to kRingCount, and
 * a writer thread copies the rings to standard output, which the fixture captures. With the
 * fixture's one-hour period, a Drain call is the only point where ring bytes reach the output. The
 * tests pin a 10000-byte ring, the 9999-byte cut of a write, the overrun and too-many-threads
 * warnings, wrapping at the ring's end, and restarting the writer after a stop.
 */
#include "basictools/logger/CLogBuffers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace
{

// The tests expect the text of the write that overran to follow this prefix, ending with a
// newline.
const std::string kOverrunWarning = " [WRITE] Writing too fast, no time to read ! Msg: ";
const std::string kThreadsWarning =
    "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.\n";

// The writer pauses an hour between passes, so it drains the rings only when stopped: every
// test decides exactly when the read position moves.
class CLogBuffersTest : public testing::Test
{
protected:
    // Passes the exact length of the text; no terminating zero is counted.
    void Write(const std::string& text) { mBuffers.WriteDataInBuffer(text.c_str(), text.size()); }

    // Drains every ring and returns what went to standard output since the last call.
    std::string Drain()
    {
        // Stopping the writer flushes every ring. Restarting the capture right away means the next
        // Drain returns only output produced after this one.
        mBuffers.StopWorkingThread();
        std::string output = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return output;
    }

    // Only the bytes that the writer copied out of the rings.
    static std::string RingOutput(const std::string& output)
    {
        // The writer's start, stop and flush lines each end with a path and a newline. The whole
        // lines are removed, so what remains is exactly the bytes copied out of the rings.
        static const std::regex engineLine(
            "LOG (- START THREAD|- STOP THREAD asked|FLUSH DONE) [^\n]*\n");
        return std::regex_replace(output, engineLine, "");
    }

    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override
    {
        // The writer is stopped before the capture ends, so its final flush lines land in the
        // capture and not on the real standard output.
        mBuffers.StopWorkingThread();
        testing::internal::GetCapturedStdout();
    }

    CLogBuffers mBuffers{std::chrono::hours(1)};
};

std::string Filled(char c, std::size_t length)
{
    return std::string(length, c);
}

TEST_F(CLogBuffersTest, ExactlyAFullRingIsKeptWithoutWarning)
{
    // 9999 + 1 bytes fill all 10000 ring bytes. No overrun warning is expected, so a ring may be
    // filled completely.
    Write(Filled('a', 9999));
    Write("b");
    const std::string output = Drain();
    EXPECT_EQ(output.find(kOverrunWarning), std::string::npos);
    EXPECT_EQ(RingOutput(output), Filled('a', 9999) + "b");
    EXPECT_NE(output.find("LOG - START THREAD "), std::string::npos);
    EXPECT_NE(output.find("LOG - STOP THREAD asked "), std::string::npos);
    EXPECT_NE(output.find("LOG FLUSH DONE "), std::string::npos);

    // The ring ended at position 10000: the next write continues at 0.
    Write("next\n");
    EXPECT_EQ(RingOutput(Drain()), "next\n");
}

TEST_F(CLogBuffersTest, WrappedBytesAreCopiedInOrder)
{
    // Once 6000 bytes are drained, the read position is 6000. The 4000 y bytes then reach position
    // 10000, and the 3000 z bytes wrap to 0..2999, still short of 6000.
    Write(Filled('x', 6000));
    EXPECT_EQ(RingOutput(Drain()), Filled('x', 6000));
    Write(Filled('y', 4000));  // ends exactly at the ring's end
    Write(Filled('z', 3000));  // wraps to the start
    const std::string output = Drain();
    EXPECT_EQ(output.find(kOverrunWarning), std::string::npos);
    EXPECT_EQ(RingOutput(output), Filled('y', 4000) + Filled('z', 3000));

    // A single write split across the ring's end.
    Write(Filled('p', 5000));
    Write(Filled('q', 4000));
    EXPECT_EQ(RingOutput(Drain()), Filled('p', 5000) + Filled('q', 4000));
}

TEST_F(CLogBuffersTest, OverrunIsReportedAndStillWritten)
{
    // 9999 + 2 = 10001 bytes exceed the ring by one, so the second write is reported with the
    // warning followed by its own text.
    Write(Filled('a', 9999));
    Write("bc");
    const std::string output = Drain();
    EXPECT_NE(output.find(kOverrunWarning + "bc\n"), std::string::npos);
}

TEST_F(CLogBuffersTest, WriteEndingAtTheReadPositionIsReportedNotLostSilently)
{
    Write(Filled('x', 6000));
    Drain();  // read position is now 6000
    Write(Filled('y', 4000));
    // The y bytes fill 6000..9999, then the 6000 bytes of last fill 0..5999 and meet the read
    // position of 6000. The test expects this to be reported as an overrun, not read as an empty
    // ring.
    const std::string last = Filled('z', 5999) + "!";
    Write(last);  // wraps and ends exactly at 6000: the ring would look empty
    const std::string output = Drain();
    EXPECT_NE(output.find(kOverrunWarning + last + "\n"), std::string::npos);
}

TEST_F(CLogBuffersTest, LongWritesAreCutTo9999Bytes)
{
    // 12000 bytes are passed in one call and only the first 9999 reach the output.
    const std::string text = Filled('k', 12000);
    mBuffers.WriteDataInBuffer(text.c_str(), text.size());
    EXPECT_EQ(RingOutput(Drain()), Filled('k', 9999));
}

TEST_F(CLogBuffersTest, TwentyFirstThreadGetsTheWarningEveryTime)
{
    std::mutex mutex;
    std::condition_variable changed;
    int written = 0;
    bool release = false;
    std::vector<std::thread> owners;
    // Each owner writes once and then blocks until release, so all kRingCount owner threads are
    // still alive when the main thread writes.
    for (int i = 0; i < CLogBuffers::kRingCount; ++i)
    {
        owners.emplace_back(
            [&, i]
            {
                Write("owner " + std::to_string(i) + "\n");
                std::unique_lock<std::mutex> lock(mutex);
                ++written;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
            });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The main thread is one thread more than kRingCount. Each of its two writes is expected
        // to be preceded by the threads warning, and the owners' lines must still appear.
        changed.wait(lock, [&] { return written == CLogBuffers::kRingCount; });
    }
    Write("extra one");
    Write("extra two");
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (std::thread& t : owners)
    {
        t.join();
    }
    const std::string output = Drain();
    EXPECT_NE(output.find(kThreadsWarning + "extra one\n"), std::string::npos);
    EXPECT_NE(output.find(kThreadsWarning + "extra two\n"), std::string::npos);
    for (int i = 0; i < CLogBuffers::kRingCount; ++i)
    {
        EXPECT_NE(output.find("owner " + std::to_string(i) + "\n"), std::string::npos) << i;
    }
}

TEST_F(CLogBuffersTest, WriterRestartsAfterAStop)
{
    Write("first\n");
    std::string output = Drain();
    EXPECT_EQ(RingOutput(output), "first\n");
    // The second Drain must show a new START THREAD line, proving the write after a stop started
    // the writer again.
    Write("second\n");
    output = Drain();
    EXPECT_NE(output.find("LOG - START THREAD "), std::string::npos);
    EXPECT_EQ(RingOutput(output), "second\n");
    // Stopping with no writer running prints nothing.
    mBuffers.StopWorkingThread();
    EXPECT_EQ(Drain(), "");
}

TEST(CLogBuffersWriter, DrainsPeriodicallyWhileRunning)
{
    // A 10 ms period lets the writer drain without any stop. Waiting 300 ms leaves room for many
    // passes before the capture ends.
    CLogBuffers buffers(std::chrono::milliseconds(10));
    testing::internal::CaptureStdout();
    const std::string line = "periodic\n";
    buffers.WriteDataInBuffer(line.c_str(), line.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find(line), std::string::npos);
    buffers.StopWorkingThread();
}

}  // namespace
