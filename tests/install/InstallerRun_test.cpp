/*
 * Drives Installer::Run against InstallFixture's scripted tools: a disk-image tool and an open
 * command whose calls land in the fixture's record, a helper that answers a canned reply, and an
 * authorization switch. Each test writes control files such as attach-status, open-status,
 * content/... or remove-on-open before Run, then checks the record, the helper's requests, the
 * final status and the captured install log. Cases cover a missing download, mount-point choice
 * under locks, failed mounts, non-silent opening, extensions, helper failures and timeouts, and
 * file names built to escape shell quoting. A last test checks HasExtensionPredicate and
 * FindFileWithExtension.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "interprocess/src/InstallRequest.h"
#include "support/InstallFixture.h"
#include "support/LogCapture.h"
#include "updatemanager/src/resources/HasExtensionPredicate.h"
#include "updatemanager/src/resources/MountPointLock.h"

namespace Norvane::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;
using Testing::InstallFixture;

// Each test gets a fresh fixture, so control files, records and settings do not carry over between
// tests.
class InstallerRunTest : public testing::Test
{
protected:
    InstallFixture mFixture;
};

// The exact request the helper should receive for a package: the fixed installer command and
// options, with the path quoted by the same QuoteForShell the request format uses.
std::string PackageRequest(const std::string& path)
{
    return "run /opt/fake/package-installer -verboseR -target / -pkg " +
           IPC::InstallRequest::QuoteForShell(path);
}

TEST_F(InstallerRunTest, MissingFileNeedsAnUpdateAndRunsNothing)
{
    // The last argument false leaves the downloaded file absent, so Run must stop with
    // kUpdateNeeded and progress -1 before calling any tool, which the empty record shows.
    Installer installer = mFixture.MakeInstaller("Product.dmg", true, false);
    Testing::LogCapture capture({"install"});
    installer.Run();
    const std::string log = capture.Stop();
    EXPECT_EQ(installer.GetStatus(), kUpdateNeeded);
    EXPECT_EQ(installer.GetProgress(), -1.0);
    EXPECT_EQ(mFixture.Record(), "");
    // Log lines read "| level  | text" with the level padded, so the search includes that spacing.
    EXPECT_NE(log.find("| error  | \"" + installer.GetFile().string() + "\" does not exist"),
              std::string::npos)
        << log;
}

// Mount points of live updaters (their locks held) are skipped; one that an updater that is gone
// left mounted (nobody holds its lock) is unmounted and used.
TEST_F(InstallerRunTest, SilentInstallSkipsLiveMountPointsAndClearsAbandonedOnes)
{
    // base and base-1 are locked by MountPointLock objects held in this test as live updaters
    // would hold them; base-2 exists with no lock, so the installer must pick it, detach it first
    // in case a mount remains, then attach, install and detach.
    const std::string base = mFixture.MountBase().string();
    MountPointLock live;
    MountPointLock liveToo;
    fs::create_directory(base);
    ASSERT_TRUE(live.TryLock(base));
    fs::create_directory(base + "-1");
    ASSERT_TRUE(liveToo.TryLock(base + "-1"));
    const std::string abandoned = base + "-2";
    fs::create_directory(abandoned);
    // One flat package and an unrelated file in the image content; only the .pkg is sent to the
    // helper.
    mFixture.Write("content/Product.pkg", "package");
    mFixture.Write("content/ReadMe.txt", "text");
    mFixture.StartHelper("ok");
    Installer installer = mFixture.MakeInstaller("Product.dmg", true);
    Testing::LogCapture capture({"install"});
    installer.Run();
    const std::string log = capture.Stop();

    const std::string mountPoint = abandoned;
    const std::string image = installer.GetFile().string();
    EXPECT_EQ(installer.GetStatus(), kInstallComplete);
    // The record fixes the order: a detach of the abandoned point before attaching there, and a
    // detach after installing.
    EXPECT_EQ(mFixture.Record(), "diskimage [detach] [" + abandoned + "]\ndiskimage [attach] [" +
                                     image + "] [-mountpoint] [" + mountPoint +
                                     "]\ndiskimage [detach] [" + mountPoint + "]\n");
    // Mount points whose locks are held stay in place.
    EXPECT_TRUE(fs::exists(base));
    EXPECT_TRUE(fs::exists(base + "-1"));
    // The lock file goes with the mount.
    EXPECT_FALSE(fs::exists(mountPoint + ".lock"));
    // Exactly one request, for the package at the chosen mount point.
    EXPECT_EQ(mFixture.HelperRequests(),
              std::vector<std::string>{PackageRequest(mountPoint + "/Product.pkg")});
    // Authorization is asked once, for the helper's label.
    EXPECT_EQ(mFixture.mAuthorizedLabels, std::vector<std::string>{"com.Norvane.UpdaterHelper"});
    EXPECT_FALSE(fs::exists(mountPoint));
    // The attach command is logged at debug level with all its arguments.
    EXPECT_NE(log.find("| debug  | " + mFixture.Path("diskimage") + " attach " + image +
                       " -mountpoint " + mountPoint + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("| info   | Open silent installer " + mountPoint + "/Product.pkg\n"),
              std::string::npos);
}

TEST_F(InstallerRunTest, FailedMountHandsTheImageOn)
{
    // The fake attach exits with 3; the log below reports 768, the raw wait status for exit code 3
    // (3 × 256).
    mFixture.Write("attach-status", "3");
    mFixture.StartHelper("ok");
    {
        SCOPED_TRACE("silent: the image goes to the package installer");
        // Silent and unmounted: the image file itself goes to the helper as the package.
        Installer installer = mFixture.MakeInstaller("Product.dmg", true);
        Testing::LogCapture capture({"install"});
        installer.Run();
        const std::string log = capture.Stop();
        EXPECT_EQ(installer.GetStatus(), kInstallComplete);
        EXPECT_EQ(mFixture.HelperRequests(),
                  std::vector<std::string>{PackageRequest(installer.GetFile().string())});
        EXPECT_NE(log.find("| info   | \"" + mFixture.MountBase().string() +
                           "\" has not been mounted. Opening the dmg so that the user can "
                           "install anyway.\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(
            log.find("Failed to mount \"" + mFixture.MountBase().string() + "\" (returned 768)"),
            std::string::npos)
            << log;
    }
    {
        SCOPED_TRACE("not silent: the image is opened");
        // Empties the record so this case's record holds only its own calls.
        mFixture.Write("record", "");
        // Open fails with 1, yet the status still ends as kInstallComplete.
        mFixture.Write("open-status", "1");
        Installer installer = mFixture.MakeInstaller("Product.dmg", false);
        installer.Run();
        EXPECT_EQ(installer.GetStatus(), kInstallComplete);
        const std::string image = installer.GetFile().string();
        // Not silent: after the failed attach, the image itself is opened.
        EXPECT_EQ(mFixture.Record(), "diskimage [attach] [" + image + "] [-mountpoint] [" +
                                         mFixture.MountBase().string() + "]\nopen [" + image +
                                         "]\n");
    }
}

TEST_F(InstallerRunTest, NotSilentOpensThePackageWhateverOpenReturns)
{
    mFixture.Write("content/Product.pkg", "package");
    // Open fails with 5; the result is still complete and the helper gets no request, since the
    // non-silent path only opens the package for the user.
    mFixture.Write("open-status", "5");
    Installer installer = mFixture.MakeInstaller("Product.dmg", false);
    installer.Run();
    EXPECT_EQ(installer.GetStatus(), kInstallComplete);
    const std::string mountPoint = mFixture.MountBase().string();
    EXPECT_NE(mFixture.Record().find("open [" + mountPoint + "/Product.pkg]\n"), std::string::npos);
    EXPECT_TRUE(mFixture.HelperRequests().empty());
}

TEST_F(InstallerRunTest, OtherExtensionsAreNotMounted)
{
    // The extension match is case sensitive: Product.DMG is never attached, only opened.
    Installer upper = mFixture.MakeInstaller("Product.DMG", false);
    upper.Run();
    EXPECT_EQ(upper.GetStatus(), kInstallComplete);
    EXPECT_EQ(mFixture.Record(), "open [" + upper.GetFile().string() + "]\n");
}

TEST_F(InstallerRunTest, ImageWithoutAFlatPackageIsAnErrorAndIsUnmounted)
{
    // Bundle.pkg is a folder, not a flat package file, so no package is found: kError, no helper
    // request, and the image is still detached.
    fs::create_directories(mFixture.Path("content/Bundle.pkg/Contents"));
    mFixture.StartHelper("ok");
    Installer installer = mFixture.MakeInstaller("Product.dmg", true);
    Testing::LogCapture capture({"install"});
    installer.Run();
    const std::string log = capture.Stop();
    EXPECT_EQ(installer.GetStatus(), kError);
    EXPECT_TRUE(mFixture.HelperRequests().empty());
    EXPECT_NE(mFixture.Record().find("diskimage [detach]"), std::string::npos);
    EXPECT_NE(log.find("| error  | Error during install of " + installer.GetFile().string()),
              std::string::npos);
}

TEST_F(InstallerRunTest, NoUnmountWhenTheMountPointIsGone)
{
    mFixture.Write("content/Product.pkg", "package");
    // The fake open deletes the mount point, so Run must skip the detach for a mount point that no
    // longer exists.
    mFixture.Write("remove-on-open", mFixture.MountBase().string());
    Installer installer = mFixture.MakeInstaller("Product.dmg", false);
    installer.Run();
    EXPECT_EQ(installer.GetStatus(), kInstallComplete);
    EXPECT_EQ(mFixture.Record().find("[detach]"), std::string::npos) << mFixture.Record();
}

TEST_F(InstallerRunTest, HelperOutcomes)
{
    mFixture.Write("content/Product.pkg", "package");
    {
        // Any reply other than ok is an error and is not retried.
        SCOPED_TRACE("an answer other than ok ends after one request");
        mFixture.StartHelper("installer failed");
        Installer installer = mFixture.MakeInstaller("Product.dmg", true);
        installer.Run();
        EXPECT_EQ(installer.GetStatus(), kError);
        EXPECT_EQ(mFixture.HelperRequests().size(), 1u);
        mFixture.StopHelper();
    }
    {
        // With authorization refused the run fails before any request reaches a helper.
        SCOPED_TRACE("refused authorization contacts no helper");
        mFixture.mAuthorize = false;
        Installer installer = mFixture.MakeInstaller("Product.dmg", true);
        installer.Run();
        EXPECT_EQ(installer.GetStatus(), kError);
        mFixture.mAuthorize = true;
    }
    {
        SCOPED_TRACE("a helper that takes the request and never answers is asked once");
        // nullopt makes the helper take the request and never reply; the reply timeout drops to
        // 300 ms so the run ends soon, and the request count rises by exactly one.
        mFixture.StartHelper(std::nullopt);
        const std::size_t before = mFixture.HelperRequests().size();
        InstallTools::Settings settings = InstallTools::Current();
        settings.mHelperReplyTimeout = std::chrono::milliseconds(300);
        InstallTools::SetForTesting(settings);
        Installer installer = mFixture.MakeInstaller("Product.dmg", true);
        Testing::LogCapture capture({"install"});
        installer.Run();
        const std::string log = capture.Stop();
        EXPECT_EQ(installer.GetStatus(), kError);
        EXPECT_EQ(mFixture.HelperRequests().size(), before + 1);
        EXPECT_NE(log.find("The helper tool did not answer within 300 ms"), std::string::npos)
            << log;
        mFixture.StopHelper();
    }
    {
        SCOPED_TRACE("an unreachable helper is asked five times, 100 ms apart");
        // The helper is stopped here, so both the direct call and Run find nobody listening; the
        // direct call is timed and must take at least 500 ms of retries.
        Installer installer = mFixture.MakeInstaller("Product.dmg", true);
        Testing::LogCapture capture({"install"});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Installer::ExecuteWithPriviledges("/opt/fake/package-installer"));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        installer.Run();
        const std::string log = capture.Stop();
        EXPECT_GE(elapsed, std::chrono::milliseconds(500));
        EXPECT_EQ(installer.GetStatus(), kError);
        EXPECT_NE(log.find("The helper tool could not be reached: "), std::string::npos) << log;
    }
}

TEST_F(InstallerRunTest, FileNamesFromTheServerRunNothingElse)
{
    // A URL's last segment holds no slash: the marker lands in the working folder.
    const std::string markerName = fs::unique_path("pwned-%%%%%%%%").string();
    const fs::path marker = fs::current_path() / markerName;
    // The name holds a space, single and double quotes, a semicolon and a command substitution: if
    // it ever reached a shell unquoted, touch would create the marker.
    const std::string name = "Pro duct'; touch " + markerName + "; echo '$(id) \"x\".dmg";
    // Attach fails, so the image path itself goes to the helper when silent and to open when not.
    mFixture.Write("attach-status", "1");
    mFixture.StartHelper("ok");
    for (const bool silent : {true, false})
    {
        SCOPED_TRACE(silent ? "silent" : "not silent");
        mFixture.Write("record", "");
        Installer installer = mFixture.MakeInstaller(name, silent);
        installer.Run();
        EXPECT_EQ(installer.GetStatus(), kInstallComplete);
        const std::string image = installer.GetFile().string();
        EXPECT_NE(mFixture.Record().find("diskimage [attach] [" + image + "] [-mountpoint]"),
                  std::string::npos)
            << mFixture.Record();
        if (!silent)
        {
            EXPECT_NE(mFixture.Record().find("open [" + image + "]\n"), std::string::npos);
        }
    }
    // The helper splits the request into exactly the installer, its options and the path.
    const std::vector<std::string> requests = mFixture.HelperRequests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string prefix = "run ";
    // rfind from position 0 matches only at the start, so this checks that the request begins with
    // "run ".
    ASSERT_EQ(requests[0].rfind(prefix, 0), 0u);
    std::vector<std::string> words;
    std::string error;
    // Splitting must give six words: the installer, four option words and the full image path,
    // byte for byte.
    ASSERT_TRUE(IPC::InstallRequest::Split(requests[0].substr(prefix.size()), words, error))
        << error;
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[5], (fs::path(mFixture.Path("downloads")) / name).string());
    // No marker means the injected touch never ran.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(HasExtensionPredicate, RegularFilesWithTheExactExtension)
{
    // Accepts regular files, or links to them, whose extension matches exactly; a folder, a file
    // named just pkg, an uppercase extension and a missing path are all rejected.
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("ext-test-%%%%%%%%");
    fs::create_directories(dir / "Bundle.pkg");
    fs::ofstream(dir / "a.pkg") << "x";
    fs::ofstream(dir / "b.PKG") << "x";
    fs::ofstream(dir / "pkg") << "x";
    fs::create_symlink(dir / "a.pkg", dir / "link.pkg");
    const HasExtensionPredicate predicate("pkg");
    const std::pair<const char*, bool> cases[] = {
        {"a.pkg", true},    {"b.PKG", false}, {"Bundle.pkg", false},
        {"link.pkg", true}, {"pkg", false},   {"missing.pkg", false},
    };
    for (const auto& [name, expected] : cases)
    {
        EXPECT_EQ(predicate(fs::directory_entry(dir / name)), expected) << name;
    }
    // A folder that does not exist gives an empty path, not an error.
    EXPECT_EQ(Installer::FindFileWithExtension(dir / "none", "pkg"), "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace Norvane::UpdateManager
