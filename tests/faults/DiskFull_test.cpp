#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "UpdateFaultFixture.h"
#include "support/UpdateWatcher.h"

namespace Norvane::Testing
{
namespace
{

namespace fs = boost::filesystem;

// The download folder on a loop-mounted 20 MiB ext4 file system that the installer does not
// fit in.
class DiskFullTest : public UpdateFaultFixture
{
protected:
    static constexpr std::uintmax_t kFileSystemSize = 20 * 1024 * 1024;

    void SetUp() override
    {
        UpdateFaultFixture::SetUp();
        if (IsSkipped())
        {
            return;
        }
        if (::access("/sbin/mkfs.ext4", X_OK) != 0 || ::access("/bin/mount", X_OK) != 0)
        {
            GTEST_SKIP() << "needs mkfs.ext4 and mount";
        }
        const fs::path image = mFolder.Path() / "small.ext4";
        const std::string log = (mFolder.Path() / "mount.log").string();
        fs::ofstream(image).close();
        fs::resize_file(image, kFileSystemSize);
        ASSERT_EQ(RunProgram({"/sbin/mkfs.ext4", "-q", image.string()}, log), 0) << ReadFile(log);
        ASSERT_EQ(
            RunProgram({"/bin/mount", "-o", "loop", image.string(), mDownloads.string()}, log), 0)
            << ReadFile(log);
        mMounted = true;
    }

    void TearDown() override
    {
        if (mMounted)
        {
            Unmount();
        }
        UpdateFaultFixture::TearDown();
    }

    // Unmounts the small file system, waiting up to 10 s while it is busy; then detaches it
    // lazily, so that teardown never blocks. The loop device goes with the last user.
    void Unmount()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::umount2(mDownloads.c_str(), 0) != 0)
        {
            if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline)
            {
                EXPECT_EQ(::umount2(mDownloads.c_str(), MNT_DETACH), 0)
                    << "cannot unmount " << mDownloads;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        mMounted = false;
    }

    bool mMounted = false;
};

TEST_F(DiskFullTest, DownloadLargerThanTheFreeSpaceFailsCleanly)
{
    // An installer larger than the whole file system.
    ASSERT_TRUE(StartServer({"--size", "24M"}));
    ASSERT_TRUE(InstallOldVersion());
    const fs::space_info space = fs::space(mDownloads);
    ASSERT_GT(fs::file_size(mServer.GetImage()), space.available);
    UpdateWatcher watcher(mDownloads.string(), kMountBase);
    ASSERT_TRUE(watcher.Start());

    // Errors are logged, so that the reason of the failure shows.
    const UpdaterProcess::Result result =
        StartUpdater(mServer.GetAddress(), {"--log-level", "error"})
            ->Wait(std::chrono::seconds(90));
    watcher.Stop();

    // Nothing installed, no relaunch, the updater ended by itself.
    std::string why;
    EXPECT_EQ(Judge(result, why), Outcome::kFailedCleanly) << why;
    // The download failed on the full disk and said so.
    EXPECT_NE(result.mOutput.find("No space left on device"), std::string::npos) << result.mOutput;
    // The partial file was never recorded as a verified download.
    const std::string confirm = mServer.GetImage().filename().string() + ".confirm";
    EXPECT_FALSE(fs::exists(mDownloads / confirm));
    for (const std::string& event : watcher.GetEvents())
    {
        EXPECT_NE(event, "created " + confirm) << watcher.Describe();
    }
}

}  // namespace
}  // namespace Norvane::Testing
