#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UpdateFaultFixture.h"

namespace Norvane::Testing
{
namespace
{

using testing::HasSubstr;
using testing::Not;

// What a user meets when a run is interrupted: stop signals during the download and the
// installation, the next run continuing the download, and a second updater for the same
// product. The real updater against the demo server, whose downloads are rate-limited so that
// they last long enough to be interrupted.
class InterruptedRunTest : public UpdateFaultFixture
{
protected:
    // 2 MiB at 1 MiB/s: about two seconds per whole download.
    const std::vector<std::string> kSlowServer = {"--size", "2M", "--rate", "1m"};

    // Waits up to 60 s for condition; false when it never held.
    template <typename Condition>
    static bool WaitFor(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    boost::filesystem::path Download() const { return mDownloads / mServer.GetImage().filename(); }

    std::int64_t DownloadedBytes() const
    {
        boost::system::error_code error;
        const auto size = boost::filesystem::file_size(Download(), error);
        return error ? 0 : static_cast<std::int64_t>(size);
    }

    std::int64_t ImageSize() const
    {
        return static_cast<std::int64_t>(boost::filesystem::file_size(mServer.GetImage()));
    }

    // The access log's lines that contain text.
    std::vector<std::string> AccessLines(const std::string& text) const
    {
        std::vector<std::string> found;
        std::istringstream lines(mServer.GetAccessLog());
        for (std::string line; std::getline(lines, line);)
        {
            if (line.find(text) != std::string::npos)
            {
                found.push_back(line);
            }
        }
        return found;
    }
};

// SIGINT and SIGTERM during the download end the run with the status a shell expects; the
// partial file stays, never called complete nor verified, and nothing is mounted or installed.
// The next run continues that file with one ranged request (If-Range with the server's ETag)
// and updates.
TEST_F(InterruptedRunTest, AStopSignalDuringTheDownloadKeepsThePartialFileForTheNextRun)
{
    ASSERT_TRUE(StartServer(kSlowServer));
    const struct
    {
        int mSignal;
        int mStatus;
        const char* mName;
    } cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};
    std::int64_t partial = 0;
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.mName);
        ASSERT_TRUE(Reset());
        auto updater = StartUpdater(mServer.GetAddress(), {"--log-level", "info"});
        ASSERT_TRUE(WaitFor([this] { return DownloadedBytes() >= 256 * 1024; }));
        ASSERT_EQ(::kill(updater->Pid(), k.mSignal), 0);
        const UpdaterProcess::Result result = updater->Wait(std::chrono::seconds(10));

        EXPECT_FALSE(result.mTimedOut);
        EXPECT_EQ(result.mExitCode, k.mStatus) << result.mOutput << result.mErrors;
        EXPECT_THAT(result.mErrors, HasSubstr(std::string("updater: stopped by ") + k.mName +
                                              "; a partial download is kept for the next run\n"));
        EXPECT_THAT(result.mOutput, HasSubstr("| Download stopped at "));
        EXPECT_THAT(result.mOutput, Not(HasSubstr("Download complete")));
        EXPECT_THAT(result.mOutput, Not(HasSubstr("Checksum : ")));
        partial = DownloadedBytes();
        EXPECT_GT(partial, 0);
        EXPECT_LT(partial, ImageSize());
        EXPECT_FALSE(boost::filesystem::exists(Download().string() + ".confirm"));
        EXPECT_TRUE(Mounts().empty());
        EXPECT_EQ(InstalledVersion(), "1.0.0");
    }

    // nginx writes the ETag's quotes as \x22.
    const std::string etag = "if_range=\"\\x22";
    const UpdaterProcess::Result result =
        StartUpdater(mServer.GetAddress())->Wait(std::chrono::seconds(90));
    std::string why;
    EXPECT_EQ(Judge(result, why), Outcome::kUpdated) << why;
    const std::vector<std::string> ranged = AccessLines("range=\"bytes=");
    ASSERT_EQ(ranged.size(), 1u) << mServer.GetAccessLog();
    EXPECT_THAT(ranged[0], HasSubstr("\" 206 "));
    EXPECT_THAT(ranged[0], HasSubstr("range=\"bytes=" + std::to_string(partial) + "-\""));
    // Sent with the validator of the file that the partial bytes came from.
    EXPECT_THAT(ranged[0], HasSubstr(etag));
}

// A partial file whose record no longer matches the server's answer (here another checksum,
// as when the release changed) is not continued: the run starts the download over.
TEST_F(InterruptedRunTest, APartialFileOfAnotherReleaseIsDownloadedAgain)
{
    ASSERT_TRUE(StartServer(kSlowServer));
    ASSERT_TRUE(Reset());
    auto updater = StartUpdater(mServer.GetAddress());
    ASSERT_TRUE(WaitFor([this] { return DownloadedBytes() >= 256 * 1024; }));
    ASSERT_EQ(::kill(updater->Pid(), SIGTERM), 0);
    ASSERT_EQ(updater->Wait(std::chrono::seconds(10)).mExitCode, 143);
    const boost::filesystem::path record = Download().string() + ".resume";
    ASSERT_TRUE(boost::filesystem::exists(record));
    std::string text = Norvane::Testing::ReadFile(record.string());
    const std::size_t checksum = text.find("\"checksum\":\"");
    ASSERT_NE(checksum, std::string::npos) << text;
    text.replace(checksum + 12, 32, std::string(32, '0'));
    std::ofstream(record.string(), std::ios::trunc) << text;

    const UpdaterProcess::Result result =
        StartUpdater(mServer.GetAddress())->Wait(std::chrono::seconds(90));
    std::string why;
    EXPECT_EQ(Judge(result, why), Outcome::kUpdated) << why;
    EXPECT_TRUE(AccessLines("range=\"bytes=").empty()) << mServer.GetAccessLog();
}

// SIGTERM during the installation: the installation runs to its end, the image is unmounted,
// and the run ends with 143 without relaunching the product.
TEST_F(InterruptedRunTest, SigtermDuringTheInstallationLeavesNothingMounted)
{
    ASSERT_TRUE(StartServer({"--size", "256K", "--slow-package", "2"}));
    ASSERT_TRUE(Reset());
    auto updater = StartUpdater(mServer.GetAddress());
    ASSERT_TRUE(WaitFor([] { return SomethingMounted(); }));
    ASSERT_EQ(::kill(updater->Pid(), SIGTERM), 0);
    const UpdaterProcess::Result result = updater->Wait(std::chrono::seconds(60));

    EXPECT_FALSE(result.mTimedOut);
    EXPECT_EQ(result.mExitCode, 143) << result.mOutput << result.mErrors;
    EXPECT_THAT(result.mErrors, HasSubstr("updater: stopped by SIGTERM"));
    EXPECT_THAT(result.mOutput, Not(HasSubstr("demoproduct ")));
    EXPECT_TRUE(Mounts().empty());
    const std::string version = InstalledVersion();
    EXPECT_TRUE(version == "1.0.0" || version == "2.0.0") << version;
}

// A second updater for the same product while the first downloads: it says so and ends with
// status 1 before asking the server anything (so before any window); the first goes on.
TEST_F(InterruptedRunTest, ASecondUpdaterForTheSameProductEndsAtOnce)
{
    ASSERT_TRUE(StartServer(kSlowServer));
    ASSERT_TRUE(Reset());
    auto first = StartUpdater(mServer.GetAddress());
    ASSERT_TRUE(WaitFor([this] { return DownloadedBytes() > 0; }));

    TempFolder secondOutput("second-updater");
    UpdaterProcess second({UPDATER_PATH, "--product-sku", "demoproduct", "--server",
                           mServer.GetAddress(), "--", kProduct},
                          secondOutput.Path().string(), {{"HOME", mHome.string()}});
    const UpdaterProcess::Result result = second.Wait(std::chrono::seconds(10));
    EXPECT_FALSE(result.mTimedOut);
    EXPECT_EQ(result.mExitCode, 1);
    EXPECT_EQ(result.mErrors, "updater: another updater is already updating demoproduct\n");
    EXPECT_EQ(AccessLines("/api/resources/").size(), 1u) << mServer.GetAccessLog();

    std::string why;
    EXPECT_EQ(Judge(first->Wait(std::chrono::seconds(90)), why), Outcome::kUpdated) << why;
}

}  // namespace
}  // namespace Norvane::Testing
