#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DemoServer.h"
#include "support/SystemUpdateTest.h"
#include "support/TempFolder.h"
#include "support/UpdaterProcess.h"

namespace Norvane::Testing
{

// The real updater against the demo server, for runs that break something on the way. Each
// run ends in one of two outcomes, or the test fails: the product was updated (version 2.0.0
// installed and relaunched) or the update failed cleanly (version 1.0.0 still installed, the
// product not relaunched, the updater ended by itself with no crash, no image left mounted).
// Needs root, an X display, nginx, dpkg and loop devices.
class UpdateFaultFixture : public ::testing::Test
{
public:
    enum class Outcome
    {
        kUpdated,
        kFailedCleanly,
        kOther,
    };

    static constexpr const char* kProduct = "/opt/norvane-demo/demoproduct";
    static constexpr const char* kMountBase = "/run/updatemanager";

protected:
    void SetUp() override
    {
        const std::string missing = SystemUpdateTest::MissingNeeds();
        if (!missing.empty())
        {
            GTEST_SKIP() << missing;
        }
        boost::filesystem::create_directories(mDownloads);
    }

    void TearDown() override
    {
        if (IsSkipped())
        {
            return;
        }
        UnmountLeftovers();
        SystemUpdateTest::CleanUp((mFolder.Path() / "dpkg.log").string());
    }

    bool StartServer(const std::vector<std::string>& options)
    {
        std::string error;
        const bool started = mServer.Start(options, error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    int RunDpkg(const std::vector<std::string>& args) const
    {
        return DemoServer::RunDpkg(args, (mFolder.Path() / "dpkg.log").string());
    }

    // Points the resources answer's download URL at another port on 127.0.0.1 (a proxy), so
    // that the download goes through it as well as the resources request.
    void PointDownloadAt(std::uint16_t port) const
    {
        const std::string file =
            (mServer.GetDir() / "www/api/resources/soft/demoproduct/mac/latest").string();
        std::string text = ReadFile(file);
        const std::string before = "\"permalink\": \"http://127.0.0.1:";
        const std::size_t start = text.find(before);
        if (start == std::string::npos)
        {
            ADD_FAILURE() << "no permalink in " << file;
            return;
        }
        const std::size_t portStart = start + before.size();
        text.replace(portStart, text.find('/', portStart) - portStart, std::to_string(port));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    // Version 1.0.0 installed and an empty download folder: the state before each run.
    bool Reset()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mDownloads, ignored);
        boost::filesystem::create_directories(mDownloads);
        return InstallOldVersion();
    }

    // Version 1.0.0 installed; the download folder is left as it is.
    bool InstallOldVersion()
    {
        if (InstalledVersion() == "1.0.0")
        {
            return true;
        }
        const int status = RunDpkg({"/usr/bin/dpkg", "-i", mServer.GetPackage("1.0.0").string()});
        EXPECT_EQ(status, 0) << ReadFile((mFolder.Path() / "dpkg.log").string());
        return status == 0 && InstalledVersion() == "1.0.0";
    }

    // The product's version in dpkg's database; empty when it is not installed.
    std::string InstalledVersion() const
    {
        return DemoServer::InstalledVersion((mFolder.Path() / "query.log").string());
    }

    std::unique_ptr<UpdaterProcess> StartUpdater(const std::string& server,
                                                 const std::vector<std::string>& extra = {})
    {
        const boost::filesystem::path output = mFolder.Path() / "updater";
        boost::filesystem::create_directories(output);
        std::vector<std::string> argv = {UPDATER_PATH, "--product-sku", "demoproduct", "--server",
                                         server};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"--", kProduct});
        return std::make_unique<UpdaterProcess>(
            argv, output.string(), std::map<std::string, std::string>{{"HOME", mHome.string()}});
    }

    // The mount points below the mount base.
    static std::set<std::string> Mounts()
    {
        std::set<std::string> points;
        std::ifstream mounts("/proc/self/mounts");
        for (std::string line; std::getline(mounts, line);)
        {
            std::istringstream fields(line);
            std::string device;
            std::string point;
            fields >> device >> point;
            if (point.rfind(kMountBase, 0) == 0)
            {
                points.insert(point);
            }
        }
        return points;
    }

    static bool SomethingMounted() { return !Mounts().empty(); }

    // Unmounts what a killed run left mounted.
    static void UnmountLeftovers()
    {
        for (const std::string& point : Mounts())
        {
            ::umount2(point.c_str(), MNT_DETACH);
        }
    }

    // Judges one finished run; describes it in why.
    // Mounts in before (left by an earlier, killed run) are not held against this run.
    Outcome Judge(const UpdaterProcess::Result& result, std::string& why,
                  const std::set<std::string>& before = {}) const
    {
        bool mountLeft = false;
        for (const std::string& point : Mounts())
        {
            mountLeft = mountLeft || before.count(point) == 0;
        }
        const std::size_t ran = result.mOutput.find("demoproduct ");
        const std::string product = ran == std::string::npos ? "" : result.mOutput.substr(ran);
        const std::string version = InstalledVersion();
        why =
            "exit " + std::to_string(result.mExitCode) + (result.mTimedOut ? " (timed out)" : "") +
            ", installed '" + version + "', product output '" + product + "'" +
            (mountLeft ? ", an image still mounted" : "") + "\n" + result.mOutput + result.mErrors;
        if (result.mTimedOut || mountLeft)
        {
            return Outcome::kOther;
        }
        if (result.mExitCode == 0 && version == "2.0.0" &&
            product.rfind("demoproduct 2.0.0\n", 0) == 0)
        {
            return Outcome::kUpdated;
        }
        if ((result.mExitCode == 0 || result.mExitCode == 1) && version == "1.0.0" &&
            product.empty())
        {
            return Outcome::kFailedCleanly;
        }
        return Outcome::kOther;
    }

    // Runs per fault class: UPDATER_FAULT_RUNS when set (20 for the full figures), else the
    // given default.
    static int Runs(int fallback)
    {
        const char* text = std::getenv("UPDATER_FAULT_RUNS");
        const int runs = text != nullptr ? std::atoi(text) : 0;
        return runs > 0 ? runs : fallback;
    }

    TempFolder mFolder{"update-faults"};
    const boost::filesystem::path mHome = mFolder.Path() / "home";
    const boost::filesystem::path mDownloads = mHome / "Downloads";
    DemoServer mServer{mFolder.Path() / "server"};
};

}  // namespace Norvane::Testing
