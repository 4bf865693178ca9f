#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "UpdateFaultFixture.h"
#include "support/CuttingProxy.h"
#include "support/UpdaterWindowButtons.h"
#include "support/WaitUntil.h"

namespace Norvane::Testing
{
namespace
{

using Testing::CuttingProxy;

class ProcessFaultsTest : public UpdateFaultFixture
{
protected:
    // Waits up to 60 s for condition; false when it never held.
    template <typename Condition>
    static bool WaitFor(Condition condition)
    {
        return Testing::WaitUntil(condition, std::chrono::seconds(60),
                                  std::chrono::milliseconds(5));
    }

    // Waits up to 60 s until a file called name has been written and closed in the folder that
    // inotify watches (IN_CLOSE_WRITE); false when none was.
    static bool WaitForWrittenFile(int inotify, const std::string& name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        alignas(inotify_event) char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd source = {inotify, POLLIN, 0};
            if (::poll(&source, 1, 50) <= 0)
            {
                continue;
            }
            const ssize_t length = ::read(inotify, buffer, sizeof(buffer));
            for (ssize_t offset = 0; offset < length;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0 && name == event->name)
                {
                    return true;
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

    // The name of a process's program file (without "(deleted)"); empty when it has ended.
    static std::string ProgramName(const std::string& pid)
    {
        boost::system::error_code error;
        const boost::filesystem::path program =
            boost::filesystem::read_symlink("/proc/" + pid + "/exe", error);
        return error ? std::string() : program.filename().string();
    }

    // The package installer that the helper runs for a "run" request: the pid of the helper
    // in helper and of the installer in installer, or false when none runs.
    static bool FindHelperRunningTheInstaller(pid_t& helper, pid_t& installer)
    {
        for (const auto& entry : boost::filesystem::directory_iterator("/proc"))
        {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos ||
                ProgramName(pid) != "updater-package-installer")
            {
                continue;
            }
            std::ifstream status("/proc/" + pid + "/status");
            std::string parent;
            for (std::string line; std::getline(status, line);)
            {
                if (line.rfind("PPid:", 0) == 0)
                {
                    parent = line.substr(line.find_first_not_of(" \t", 5));
                }
            }
            if (!parent.empty() && ProgramName(parent).rfind("UpdaterHelper", 0) == 0)
            {
                helper = std::stoi(parent);
                installer = std::stoi(pid);
                return true;
            }
        }
        return false;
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

    // A mount left by the killed run does not block the next one, which unmounts it first.
    ExpectTheNextRunUpdates();
    EXPECT_TRUE(Mounts().empty());
}

TEST_F(ProcessFaultsTest, KilledBetweenTheDownloadAndTheInstallationTheNextRunUpdates)
{
    ASSERT_TRUE(StartServer({"--size", "256K"}));
    ASSERT_TRUE(Reset());
    const std::string confirm = mServer.GetImage().filename().string() + ".confirm";
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify, 0);
    ASSERT_GE(::inotify_add_watch(inotify, mDownloads.c_str(), IN_CLOSE_WRITE), 0);
    auto updater = StartUpdater(mServer.GetAddress());
    // Killed as soon as the verified download is recorded, as the installation is launched.
    const bool confirmed = WaitForWrittenFile(inotify, confirm);
    ::close(inotify);
    ASSERT_TRUE(confirmed) << "no confirm file was written";
    ASSERT_EQ(::kill(updater->Pid(), SIGKILL), 0);
    const UpdaterProcess::Result killed = updater->Wait(std::chrono::seconds(10));
    EXPECT_FALSE(killed.mTimedOut);
    EXPECT_TRUE(boost::filesystem::exists(mDownloads / confirm));
    // The product is old or new, never half there.
    const std::string version = InstalledVersion();
    EXPECT_TRUE(version == "1.0.0" || version == "2.0.0") << version;
    // The next run finds the verified download and its record left by the killed one.
    ASSERT_TRUE(InstallOldVersion());

    ExpectTheNextRunUpdates();
}

// The helper dies while it runs the package installer: the request fails, the updater offers
// the manual installation and waits for the user, and the installer that the helper had
// started ends by itself, with the product old or new but never half installed.
TEST_F(ProcessFaultsTest, HelperKilledDuringTheInstallationShowsInstallFailed)
{
    if (!UpdaterWindowButtons::IsAvailable())
    {
        GTEST_SKIP() << "needs xdotool to press the window's buttons";
    }
    // The package's installation takes five seconds: time enough to kill the helper in it.
    ASSERT_TRUE(StartServer({"--slow-package", "5"}));
    ASSERT_TRUE(Reset());
    auto updater = StartUpdater(mServer.GetAddress());
    pid_t helper = 0;
    pid_t installer = 0;
    ASSERT_TRUE(WaitFor([&] { return FindHelperRunningTheInstaller(helper, installer); }))
        << "the helper never ran the package installer";
    ASSERT_EQ(::kill(helper, SIGKILL), 0);

    // "Install failed." with "Launch Installer" and "Quit" in place of the progress bar: the
    // image is unmounted and the window stays until Quit is pressed.
    EXPECT_TRUE(WaitFor([] { return !SomethingMounted(); })) << "the image stayed mounted";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(::kill(updater->Pid(), 0), 0) << "the updater ended without the user";
    std::string error;
    EXPECT_TRUE(UpdaterWindowButtons::PressQuit(updater->Pid(), mFolder.Path(), error)) << error;
    const UpdaterProcess::Result result = updater->Wait(std::chrono::seconds(30));
    ASSERT_FALSE(result.mTimedOut) << "Quit did not end the updater";
    EXPECT_EQ(result.mExitCode, 0) << result.mErrors;
    EXPECT_EQ(result.mOutput.find("demoproduct "), std::string::npos) << result.mOutput;

    const std::string installerPid = std::to_string(installer);
    ASSERT_TRUE(WaitFor([&installerPid] { return ProgramName(installerPid).empty(); }))
        << "the package installer did not end";
    const std::string version = InstalledVersion();
    EXPECT_TRUE(version == "1.0.0" || version == "2.0.0") << "installed: '" << version << "'";
    // For the documentation's figures: which of the two the installer left.
    std::cout << "helper killed in its installer run: installed " << version << std::endl;
    // The next run brings up a helper again, which removes the copy that the killed one left.
    ASSERT_TRUE(Reset());
    ExpectTheNextRunUpdates();
    boost::system::error_code listing;
    for (boost::filesystem::directory_iterator entry("/var/lib/com.Norvane.UpdaterHelper", listing),
         end;
         !listing && entry != end; entry.increment(listing))
    {
        EXPECT_NE(entry->path().filename().string().rfind("request.", 0), 0u)
            << "left behind: " << entry->path();
    }
}

}  // namespace
}  // namespace Norvane::Testing
