#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "UpdateFaultFixture.h"
#include "support/CuttingProxy.h"

namespace Norvane::Testing
{
namespace
{

using Testing::CuttingProxy;

class NetworkFaultsTest : public UpdateFaultFixture
{
};

// Each fault class acts once per run, at a random body offset (the offsets are counted over the
// resources answer and the download together, so some faults hit the resources request). Every
// run must update the product or fail cleanly.
TEST_F(NetworkFaultsTest, EveryRunUpdatesOrFailsCleanly)
{
    // A small image keeps the runs short.
    ASSERT_TRUE(StartServer({"--size", "256K"}));
    const auto imageSize =
        static_cast<std::int64_t>(boost::filesystem::file_size(mServer.GetImage()));
    const std::uint16_t serverPort =
        static_cast<std::uint16_t>(std::stoi(mServer.GetAddress().substr(10)));

    const struct
    {
        const char* name;
        CuttingProxy::Fault fault;
        int runs;
    } classes[] = {
        {"cut", CuttingProxy::Fault::kReset, Runs(8)},
        {"reset", CuttingProxy::Fault::kReset, Runs(8)},
        {"short body", CuttingProxy::Fault::kShortBody, Runs(8)},
        {"flipped byte", CuttingProxy::Fault::kFlip, Runs(8)},
        // Past the client's 10-second time-out.
        {"stall", CuttingProxy::Fault::kStall, Runs(4)},
    };
    int classIndex = 0;
    // UPDATER_FAULT_CLASS runs one class alone (by hand, when looking into a failure).
    const char* only = std::getenv("UPDATER_FAULT_CLASS");
    for (const auto& c : classes)
    {
        ++classIndex;
        if (only != nullptr && std::string(only) != c.name)
        {
            continue;
        }
        int counts[3] = {};
        for (int run = 0; run < c.runs; ++run)
        {
            std::mt19937_64 random(static_cast<std::uint64_t>(classIndex * 1000 + run));
            // "reset" acts within the first 2 KiB (the resources answer and the first bytes
            // of the download); the other classes anywhere in the download.
            const std::int64_t range = std::string(c.name) == "reset" ? 2048 : imageSize;
            const std::int64_t offset =
                std::uniform_int_distribution<std::int64_t>(0, range - 1)(random);
            SCOPED_TRACE(std::string(c.name) + " at body offset " + std::to_string(offset));
            ASSERT_TRUE(Reset());

            CuttingProxy proxy(serverPort, {offset}, c.fault, std::chrono::seconds(12));
            std::string error;
            ASSERT_TRUE(proxy.Start(error)) << error;
            PointDownloadAt(proxy.GetPort());
            const UpdaterProcess::Result result =
                StartUpdater("127.0.0.1:" + std::to_string(proxy.GetPort()))
                    ->Wait(std::chrono::seconds(90));
            proxy.Stop();

            std::string why;
            const Outcome outcome = Judge(result, why);
            ++counts[static_cast<int>(outcome)];
            EXPECT_NE(outcome, Outcome::kOther) << why;
        }
        // The figures for the documentation's reliability table.
        std::cout << "fault " << c.name << ": runs " << c.runs << ", updated " << counts[0]
                  << ", failed cleanly " << counts[1] << ", other " << counts[2] << std::endl;
    }
}

}  // namespace
}  // namespace Norvane::Testing
