#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include "UpdateFaultFixture.h"
#include "bench/CuttingProxy.h"

namespace Norvane::Testing
{
namespace
{

using Bench::CuttingProxy;

class ProcessFaultsTest : public UpdateFaultFixture
{
protected:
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

    // Runs the updater again straight against the server, with nothing in the way: it must
    // recover and update.
    void ExpectTheNextRunUpdates()
    {
        // The download goes to the server itself again.
        PointDownloadAt(static_cast<std::uint16_t>(std::stoi(mServer.GetAddress().substr(10))));
        const std::set<std::string> before = Mounts();
        const UpdaterProcess::Result result =
            StartUpdater(mServer.GetAddress())->Wait(std::chrono::seconds(90));
        std::string why;
        EXPECT_EQ(Judge(result, why, before), Outcome::kUpdated) << why;
    }
};

TEST_F(ProcessFaultsTest, KilledDuringTheDownloadTheNextRunUpdates)
{
    ASSERT_TRUE(StartServer({"--size", "2M"}));
    ASSERT_TRUE(Reset());
    const auto serverPort = static_cast<std::uint16_t>(std::stoi(mServer.GetAddress().substr(10)));
    // The download stops in its middle: the updater is killed while it waits for more.
    const auto imageSize =
        static_cast<std::int64_t>(boost::filesystem::file_size(mServer.GetImage()));
    CuttingProxy proxy(serverPort, {imageSize / 2}, CuttingProxy::Fault::kStall,
                       std::chrono::seconds(8));
    std::string error;
    ASSERT_TRUE(proxy.Start(error)) << error;
    PointDownloadAt(proxy.GetPort());
    auto updater = StartUpdater("127.0.0.1:" + std::to_string(proxy.GetPort()));
    ASSERT_TRUE(WaitFor([&proxy] { return proxy.GetCuts() > 0; }));
    ASSERT_EQ(::kill(updater->Pid(), SIGKILL), 0);
    const UpdaterProcess::Result killed = updater->Wait(std::chrono::seconds(10));
    EXPECT_FALSE(killed.mTimedOut);
    proxy.Stop();
    EXPECT_EQ(InstalledVersion(), "1.0.0");

    ExpectTheNextRunUpdates();
}

TEST_F(ProcessFaultsTest, KilledDuringTheInstallationTheNextRunUpdates)
{
    ASSERT_TRUE(StartServer({"--size", "2M"}));
    ASSERT_TRUE(Reset());
    auto updater = StartUpdater(mServer.GetAddress());
    // Killed once the image is mounted: the mount point may stay behind.
    ASSERT_TRUE(WaitFor([] { return SomethingMounted(); }));
    ASSERT_EQ(::kill(updater->Pid(), SIGKILL), 0);
    const UpdaterProcess::Result killed = updater->Wait(std::chrono::seconds(10));
    EXPECT_FALSE(killed.mTimedOut);
    // The product is old or new, never half there.
    const std::string version = InstalledVersion();
    EXPECT_TRUE(version == "1.0.0" || version == "2.0.0") << version;
    // A product already at 2.0.0 is set back, so that the next run has an update to make.
    ASSERT_TRUE(Reset());

    // A mount left by the killed run does not block the next one.
    ExpectTheNextRunUpdates();
}

}  // namespace
}  // namespace Norvane::Testing
