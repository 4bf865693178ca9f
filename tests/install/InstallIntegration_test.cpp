/*
 * Runs one end-to-end update as root. The fixture builds a Debian package with dpkg-deb, signs it
 * with the tests' key and packs it into a squashfs image, then starts the real helper tool on a
 * private socket folder. An Installer then mounts the image, has the helper install the package
 * and unmounts it. SetUp skips without root or the needed tools; MakeImage and StartHelper must
 * both run before the installer, whose tools come from InstallTools::SetForTesting. TearDown stops
 * the helper, resets the socket override and tool settings, purges the package and deletes the
 * folder, so later tests find the system as before.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include "basictools/process.h"
#include "basictools/sharedobject.h"
#include "helper/HelperProcess.h"
#include "helper/HelperRecord.h"
#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/PackageStatement.h"
#include "interprocess/src/linux/IPCServicePath.h"
#include "updatemanager/src/resources/InstallTools.h"
#include "updatemanager/src/resources/Installer.h"

namespace Norvane::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;

// The dpkg package name, shared by the control file and every purge and removal, so all of them
// act on the same package.
const char* const kPackageName = "updater-itest-payload";
// Absolute path the package installs; MakeImage builds the staging tree from its relative_path,
// e.g. package/opt/updater-itest-payload/hello.txt.
const fs::path kInstalledFile = "/opt/updater-itest-payload/hello.txt";

// True when this process may execute path; a missing file also gives false, which SetUp turns into
// a skip.
bool Executable(const char* path)
{
    return ::access(path, X_OK) == 0;
}

// Searches the kernel's mount table for the mount point as a field bounded by spaces, so /mnt/a
// does not match a mount at /mnt/ab; an unreadable table yields no lines and so false.
bool IsMounted(const fs::path& mountPoint)
{
    fs::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line))
    {
        if (line.find(" " + mountPoint.string() + " ") != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// A real update as root: a Debian package inside a squashfs disk image, mounted with a loop
// device, installed by the real helper tool through the package installer, then unmounted.
class InstallIntegrationTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip here leaves mDir empty and mHelperPid at -1, so TearDown, which still runs,
        // neither stops a helper nor purges nor deletes anything.
        if (::geteuid() != 0)
        {
            GTEST_SKIP() << "needs root for loop mounts, the helper and dpkg";
        }
        if (!fs::exists("/dev/loop-control") || !Executable("/usr/bin/mksquashfs") ||
            !Executable("/usr/bin/dpkg-deb"))
        {
            GTEST_SKIP() << "needs /dev/loop-control, mksquashfs and dpkg-deb";
        }
        // Each run gets its own folder, its % signs replaced by random hex digits, so leftover or
        // parallel runs do not collide; the following chmod sets 0755 whatever the umask.
        mDir = fs::temp_directory_path() / fs::unique_path("install-itest-%%%%%%%%");
        fs::create_directories(mDir);
        ::chmod(mDir.c_str(), 0755);
    }

    void TearDown() override
    {
        // Only a helper that StartHelper spawned is stopped; waiting after SIGTERM reaps it before
        // its socket folder is removed below.
        if (mHelperPid > 0)
        {
            ::kill(mHelperPid, SIGTERM);
            Testing::WaitFor(mHelperPid);
        }
        // Both overrides are process-wide, so they are reset here for the next test in the same
        // binary.
        IPC::ServicePath::SetFolderOverride("");
        InstallTools::ResetForTesting();
        if (!mDir.empty())
        {
            // Purges again in case the test stopped between installation and removal; the exit
            // status is ignored because the package is usually already gone.
            RunProgram({"/usr/bin/dpkg", "--purge", kPackageName});
            boost::system::error_code ignored;
            fs::remove_all(mDir, ignored);
        }
    }

    // Product.dmg: a squashfs image holding Product.pkg, which installs kInstalledFile.
    fs::path MakeImage()
    {
        // Staging tree for dpkg-deb: DEBIAN/control plus the payload at its installed path below
        // the root.
        const fs::path root = mDir / "package";
        fs::create_directories(root / "DEBIAN");
        fs::create_directories(root / kInstalledFile.parent_path().relative_path());
        fs::ofstream(root / "DEBIAN" / "control")
            << "Package: " << kPackageName << "\nVersion: 2.0\nArchitecture: all\n"
            << "Maintainer: Updater tests <tests@localhost>\n"
            << "Description: payload of the installation test\n";
        fs::ofstream(root / kInstalledFile.relative_path()) << "installed by the updater\n";
        fs::create_directories(mDir / "image");
        const fs::path package = mDir / "image" / "Product.pkg";
        // --root-owner-group makes every file in the package owned by root whatever the staging
        // tree's owner; EXPECT rather than ASSERT because this function returns a value.
        EXPECT_EQ(RunProgram({"/usr/bin/dpkg-deb", "--build", "--root-owner-group", root.string(),
                              package.string()}),
                  0);
        // Signed with the tests' key, which the build (the updater's check) and, through the
        // keys file beside the record, the helper trust.
        std::string signature;
        // The signature covers the package bytes and is stored beside it as Product.pkg.sig, so
        // the image carries both.
        EXPECT_TRUE(IPC::PackageStatement::Make(
            Testing::ReadFile(UPDATER_TEST_SIGNING_KEY_DIR "/maker.pem"),
            Testing::ReadFile(package.string()), signature));
        fs::ofstream(mDir / "image" / "Product.pkg.sig", std::ios::binary) << signature;
        fs::create_directories(mDir / "downloads");
        const fs::path image = mDir / "downloads" / "Product.dmg";
        // -noappend overwrites rather than extends any image already at that path; -quiet and
        // -no-progress keep the test output short.
        EXPECT_EQ(RunProgram({"/usr/bin/mksquashfs", (mDir / "image").string(), image.string(),
                              "-quiet", "-noappend", "-no-progress"}),
                  0);
        return image;
    }

    void StartHelper()
    {
        const std::string sockets = (mDir / "sockets").string();
        fs::create_directories(sockets);
        // The record names this process's uid and the path GetDyLibFullPath returns as the client;
        // the keys file holds the tests' public key, and the socket override points the client
        // side at the folder the helper listens in.
        Helper::HelperRecord record;
        record.SetClientUid(::geteuid());
        record.AddClientExecutable(GetDyLibFullPath());
        ASSERT_TRUE(record.Save((mDir / "clients").string()));
        fs::ofstream(mDir / IPC::PackageSignature::kKeysFileName)
            << Testing::ReadFile(UPDATER_TEST_SIGNING_KEY_DIR "/maker.pub.pem");
        IPC::ServicePath::SetFolderOverride(sockets);
        // The helper's output goes to helper.log, which failing assertions print.
        mHelperPid = Testing::Spawn(
            {UPDATER_HELPER_PATH, "--socket-folder", sockets, "--record",
             (mDir / "clients").string(), "--package-installer", UPDATER_PACKAGE_INSTALLER_PATH,
             "--staging-folder", (mDir / "staging").string()},
            (mDir / "helper.log").string());
        ASSERT_GT(mHelperPid, 0);
        // The helper counts as ready once its socket file exists, so the first request does not
        // race its startup.
        ASSERT_TRUE(Testing::WaitForPath(sockets + "/com.Norvane.UpdaterHelper"))
            << Testing::ReadFile((mDir / "helper.log").string());
    }

    fs::path mDir;
    pid_t mHelperPid = -1;
};

TEST_F(InstallIntegrationTest, MountsInstallsThroughTheHelperAndUnmounts)
{
    // Clears any earlier installation so that the later existence check proves this run installed
    // the file.
    RunProgram({"/usr/bin/dpkg", "--purge", kPackageName});
    ASSERT_FALSE(fs::exists(kInstalledFile));
    const fs::path image = MakeImage();
    StartHelper();

    InstallTools::Settings settings = InstallTools::Defaults();
    settings.mDiskImageTool = UPDATER_DISKIMAGE_PATH;
    settings.mPackageInstaller = UPDATER_PACKAGE_INSTALLER_PATH;
    // Only mnt is created here; the check after Run that the mount base is gone shows the
    // installer removed the folder it mounted on.
    settings.mMountBase = mDir / "mnt" / "updatemanager";
    fs::create_directories(mDir / "mnt");
    // The helper already serves; installing it into the system is not this test's business.
    settings.mAuthorize = [](const std::string&) { return true; };
    InstallTools::SetForTesting(settings);

    // Status starts as kInstallInProgress and silent mode sends the package to the helper instead
    // of opening it; Run does the mount, install and unmount on this thread.
    Installer installer("http://host/Product.dmg", image, kInstallInProgress);
    installer.SetStatus(kInstallInProgress);
    installer.SetSilent(true);
    installer.Run();

    const std::string helperLog = Testing::ReadFile((mDir / "helper.log").string());
    // Each failing check prints the helper's log, where a refused or failed install shows up.
    EXPECT_EQ(installer.GetStatus(), kInstallComplete) << helperLog;
    EXPECT_TRUE(fs::exists(kInstalledFile)) << helperLog;
    // Both the folder and the mount table must be free of the mount base: unmounted first, then
    // removed.
    EXPECT_FALSE(fs::exists(settings.mMountBase));
    EXPECT_FALSE(IsMounted(settings.mMountBase));
    // Removal through dpkg must succeed and take the file with it, confirming that dpkg registered
    // the installation.
    EXPECT_EQ(RunProgram({"/usr/bin/dpkg", "-r", kPackageName}), 0);
    EXPECT_FALSE(fs::exists(kInstalledFile));
}

}  // namespace
}  // namespace Norvane::UpdateManager
