/*
 * Checks that CTiming reports elapsed time in milliseconds when its second argument is true and in
 * microseconds when it is false. It also checks that a second reading still measures from the same
 * start, and that destroying a timer logs its name, duration and unit under the "timing" category
 * at notice level.
 */
#include "basictools/CTiming.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/LogCapture.h"

namespace Norvane
{
namespace
{

TEST(CTiming, DurationInEitherUnit)
{
    CTiming millis("m", true);
    CTiming micros("u", false);
    std::this_thread::sleep_for(std::chrono::microseconds(2500));
    const std::int64_t ms = millis.GetDuration();
    const std::int64_t us = micros.GetDuration();
    EXPECT_GE(ms, 2);
    EXPECT_GE(us, 2500);
    // Both timers start back to back, so the millisecond reading may exceed the microsecond
    // reading truncated to milliseconds by at most one. For example, 2600 us allows at most 3 ms.
    EXPECT_LE(ms, us / 1000 + 1);
    EXPECT_EQ(millis.GetUnit(), "ms");
    EXPECT_EQ(micros.GetUnit(), "micros");

    // A reading in between moves the end, never the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_GE(millis.GetDuration(), ms + 3);
}

TEST(CTiming, DestructionLogsNameDurationAndUnit)
{
    Testing::LogCapture capture({"timing"}, ELogLevel::kNotice);
    {
        CTiming timing("Complete Scan", true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string output = capture.Stop();
    // The category is padded to 15 columns before the level. std::stoi stops at the space before "
    // ms", so it reads only the duration.
    const std::size_t found = output.find(" | timing          | notice | Complete Scan : ");
    ASSERT_NE(found, std::string::npos) << output;
    const std::string rest = output.substr(found);
    const std::string number = rest.substr(rest.find(" : ") + 3);
    EXPECT_GE(std::stoi(number), 5);
    EXPECT_NE(rest.find(" ms\n"), std::string::npos);
}

}  // namespace
}  // namespace Norvane
