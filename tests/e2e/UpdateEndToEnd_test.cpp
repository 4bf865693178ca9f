#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/PackageSignature.h"
#include "support/DemoServer.h"
#include "support/FileText.h"
#include "support/SystemUpdateTest.h"
#include "support/TempFolder.h"
#include "support/UpdateWatcher.h"
#include "support/UpdaterProcess.h"
#include "support/UpdaterWindowButtons.h"

namespace
{

namespace fs = boost::filesystem;
using Norvane::Testing::DemoServer;
using Norvane::Testing::RunProgram;
using Norvane::Testing::SystemUpdateTest;
using Norvane::Testing::TempFolder;
using Norvane::Testing::UpdaterProcess;
using Norvane::Testing::UpdaterWindowButtons;
using Norvane::Testing::UpdateWatcher;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kProduct = "/opt/norvane-demo/demoproduct";
const char* const kImage = "DemoProduct-2.0.0.dmg";
const char* const kConfirm = "DemoProduct-2.0.0.dmg.confirm";
const char* const kMountBase = "/run/updatemanager";
const std::string kHelperLabel = Norvane::IPC::kMacDomainName + std::string("UpdaterHelper");

// The whole update as a user meets it, on real components: the updater program, the demo
// resources server on nginx, a squashfs image mounted through a loop device, the privileged
// helper installed into the system, dpkg, and the product relaunched in the updater's process.
// Needs root and an X display (scripts/test gives both in CI).
class UpdateEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string missing = SystemUpdateTest::MissingNeeds();
        if (!missing.empty())
        {
            GTEST_SKIP() << missing;
        }
        if (!UpdaterWindowButtons::IsAvailable())
        {
            GTEST_SKIP() << "needs xdotool";
        }
        fs::create_directories(mDownloads);
    }

    void TearDown() override
    {
        if (!IsSkipped())
        {
            SystemUpdateTest::CleanUp((mFolder.Path() / "purge.log").string());
        }
    }

    bool StartServer(const std::vector<std::string>& options)
    {
        std::string error;
        const bool started = mServer.Start(options, error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    static int RunDpkg(const std::vector<std::string>& args, const std::string& log)
    {
        return DemoServer::RunDpkg(args, log);
    }

    // Installs version 1.0.0 of the product, as the user has it before the update.
    bool InstallFirstVersion()
    {
        const std::string log = (mFolder.Path() / "dpkg.log").string();
        const int status =
            RunDpkg({"/usr/bin/dpkg", "-i", mServer.GetPackage("1.0.0").string()}, log);
        EXPECT_EQ(status, 0) << Norvane::Testing::ReadFile(log);
        return status == 0 && InstalledVersion() == "1.0.0";
    }

    // The product's version in dpkg's database; empty when it is not installed.
    std::string InstalledVersion() const
    {
        return DemoServer::InstalledVersion((mFolder.Path() / "query.log").string());
    }

    std::unique_ptr<UpdaterProcess> StartUpdater(const std::string& sku, const std::string& server,
                                                 const std::string& logLevel = std::string())
    {
        const fs::path output = mFolder.Path() / "updater";
        fs::create_directories(output);
        std::vector<std::string> arguments = {UPDATER_PATH, "--product-sku", sku, "--server",
                                              server};
        if (!logLevel.empty())
        {
            arguments.insert(arguments.end(), {"--log-level", logLevel});
        }
        arguments.insert(arguments.end(), {"--", kProduct, "--hello", "two words"});
        return std::make_unique<UpdaterProcess>(
            arguments, output.string(),
            std::map<std::string, std::string>{{"HOME", mHome.string()}});
    }

    // The folders of package copies in the helper's staging folder.
    static std::set<fs::path> StagedCopies(const fs::path& staging)
    {
        std::set<fs::path> copies;
        boost::system::error_code error;
        for (fs::directory_iterator entry(staging, error), end; !error && entry != end;
             entry.increment(error))
        {
            if (entry->path().filename().string().rfind("request.", 0) == 0)
            {
                copies.insert(entry->path());
            }
        }
        return copies;
    }

    // Lines of what the product printed when it ran, from its "demoproduct" line on.
    static std::string ProductOutput(const std::string& output)
    {
        const std::size_t start = output.find("demoproduct ");
        return start == std::string::npos ? std::string() : output.substr(start);
    }

    TempFolder mFolder{"update-e2e"};
    const fs::path mHome = mFolder.Path() / "home";
    const fs::path mDownloads = mHome / "Downloads";
    DemoServer mServer{mFolder.Path() / "server"};
};

TEST_F(UpdateEndToEndTest, UpdatesInstallsAndRelaunchesTheProduct)
{
    ASSERT_TRUE(StartServer({"--size", "4M"}));
    ASSERT_TRUE(InstallFirstVersion());
    UpdateWatcher watcher(mDownloads.string(), kMountBase);
    ASSERT_TRUE(watcher.Start());

    const auto updater = StartUpdater("demoproduct", mServer.GetAddress());
    const pid_t pid = updater->Pid();
    const UpdaterProcess::Result result = updater->Wait(std::chrono::seconds(120));
    watcher.Stop();

    ASSERT_FALSE(result.mTimedOut) << result.mOutput << result.mErrors;
    EXPECT_EQ(result.mExitCode, 0) << result.mErrors;
    // The product ran in the updater's own process, with exactly its arguments.
    EXPECT_EQ(ProductOutput(result.mOutput), "demoproduct 2.0.0\npid " + std::to_string(pid) +
                                                 "\nargument --hello\nargument two words\n")
        << result.mOutput << result.mErrors;
    EXPECT_EQ(InstalledVersion(), "2.0.0");
    EXPECT_THAT(Norvane::Testing::ReadFile(kProduct), HasSubstr("echo \"demoproduct 2.0.0\""));

    // One resources request, one download, as the server saw them.
    const std::string access = mServer.GetAccessLog();
    EXPECT_THAT(access,
                HasSubstr("\"GET /api/resources/soft/demoproduct/mac/latest HTTP/1.1\" 200"));
    EXPECT_THAT(access, HasSubstr("\"GET /downloads/DemoProduct-2.0.0.dmg HTTP/1.1\" 200"));

    // Downloaded, confirmed, mounted, installed, unmounted, and the download cleared away.
    std::vector<std::string> events = watcher.GetEvents();
    // Index of an event; the number of events when it did not happen.
    const auto position = [&events](const std::string& event) -> std::ptrdiff_t
    { return std::find(events.begin(), events.end(), event) - events.begin(); };
    const std::string description = watcher.Describe();
    const auto mounted =
        std::find_if(events.begin(), events.end(),
                     [](const std::string& event) { return event.rfind("mounted ", 0) == 0; });
    ASSERT_NE(mounted, events.end()) << description;
    const std::string mountPoint = mounted->substr(std::string("mounted ").size());
    const auto created = position(std::string("created ") + kImage);
    const auto confirmed = position(std::string("created ") + kConfirm);
    const auto mount = position("mounted " + mountPoint);
    const auto unmount = position("unmounted " + mountPoint);
    const auto unconfirmed = position(std::string("deleted ") + kConfirm);
    const auto removed = position(std::string("deleted ") + kImage);
    const auto end = static_cast<std::ptrdiff_t>(events.size());
    EXPECT_LT(created, confirmed) << description;
    EXPECT_LT(confirmed, mount) << description;
    EXPECT_LT(mount, unmount) << description;
    EXPECT_LT(unmount, end) << description;
    EXPECT_LT(unconfirmed, end) << description;
    EXPECT_LT(removed, end) << description;
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_TRUE(fs::is_empty(mDownloads));
}

TEST_F(UpdateEndToEndTest, UnknownProductOrServerDownEndsWithStatusOne)
{
    ASSERT_TRUE(StartServer({}));
    ASSERT_TRUE(InstallFirstVersion());
    const struct
    {
        const char* label;
        const char* sku;
        bool serverDown;
    } cases[] = {{"unknown SKU", "nosuchproduct", false}, {"server down", "demoproduct", true}};
    for (const auto& c : cases)
    {
        if (c.serverDown)
        {
            mServer.Stop();
        }
        const UpdaterProcess::Result result =
            StartUpdater(c.sku, mServer.GetAddress())->Wait(std::chrono::seconds(60));
        EXPECT_FALSE(result.mTimedOut) << c.label;
        EXPECT_EQ(result.mExitCode, 1) << c.label << ": " << result.mOutput << result.mErrors;
        EXPECT_EQ(ProductOutput(result.mOutput), "") << c.label;
        EXPECT_EQ(InstalledVersion(), "1.0.0") << c.label;
        EXPECT_TRUE(fs::is_empty(mDownloads)) << c.label;
    }
}

TEST_F(UpdateEndToEndTest, CorruptedInstallerIsNeitherInstalledNorRelaunched)
{
    ASSERT_TRUE(StartServer({"--bad-checksum"}));
    ASSERT_TRUE(InstallFirstVersion());
    UpdateWatcher watcher(mDownloads.string(), kMountBase);
    ASSERT_TRUE(watcher.Start());

    const UpdaterProcess::Result result =
        StartUpdater("demoproduct", mServer.GetAddress())->Wait(std::chrono::seconds(120));
    watcher.Stop();

    // "Update failed." and the window closes by itself: a normal end, without the product.
    ASSERT_FALSE(result.mTimedOut);
    EXPECT_EQ(result.mExitCode, 0) << result.mErrors;
    EXPECT_EQ(ProductOutput(result.mOutput), "") << result.mOutput;
    EXPECT_EQ(InstalledVersion(), "1.0.0");
    EXPECT_THAT(mServer.GetAccessLog(), HasSubstr("\"GET /downloads/DemoProduct-2.0.0.dmg"));
    for (const std::string& event : watcher.GetEvents())
    {
        EXPECT_THAT(event, Not(HasSubstr("mounted"))) << watcher.Describe();
        EXPECT_NE(event, std::string("created ") + kConfirm) << watcher.Describe();
    }
}

TEST_F(UpdateEndToEndTest, FailedPackageInstallationWaitsForQuitWithoutRelaunch)
{
    ASSERT_TRUE(StartServer({"--failing-package"}));
    ASSERT_TRUE(InstallFirstVersion());
    UpdateWatcher watcher(mDownloads.string(), kMountBase);
    ASSERT_TRUE(watcher.Start());
    const auto updater = StartUpdater("demoproduct", mServer.GetAddress());

    // The installation was tried: the image came and went.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool unmounted = false;
    while (!unmounted && std::chrono::steady_clock::now() < deadline)
    {
        for (const std::string& event : watcher.GetEvents())
        {
            unmounted = unmounted || event.rfind("unmounted ", 0) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(unmounted)
        << watcher.Describe() << "\nthe helper's log:\n"
        << Norvane::Testing::ReadFile(
               Norvane::IPC::HelperBlessing::DefaultSettings(kHelperLabel).mLogFile);
    // "Install failed." with "Launch Installer" and "Quit": the window waits for the user.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(::kill(updater->Pid(), 0), 0) << "the updater ended without the user";
    EXPECT_EQ(InstalledVersion(), "1.0.0");

    // Press "Quit".
    std::string error;
    EXPECT_TRUE(UpdaterWindowButtons::PressQuit(updater->Pid(), mFolder.Path(), error)) << error;
    const UpdaterProcess::Result result = updater->Wait(std::chrono::seconds(30));
    watcher.Stop();

    ASSERT_FALSE(result.mTimedOut) << "Quit did not end the updater";
    EXPECT_EQ(result.mExitCode, 0) << result.mErrors;
    EXPECT_EQ(ProductOutput(result.mOutput), "") << result.mOutput;
    EXPECT_EQ(InstalledVersion(), "1.0.0");
}

// What the maker did not sign, or signed for an older version, is refused: the updater refuses
// a package without a signature before it asks the helper; the helper refuses a signature of
// another key or of other bytes, and the replayed older version; a helper whose installation
// holds no trusted key refuses even the signed release.
// Each run ends on "Install failed." (the window waits for Quit, then the updater ends
// with status 0 and without the product), 1.0.0 stays installed, the image is unmounted and the
// helper keeps no copy. One server and one set of images serve every case.
TEST_F(UpdateEndToEndTest, RefusesWhatTheMakerDidNotSign)
{
    ASSERT_TRUE(StartServer({"--refusals"}));
    ASSERT_TRUE(InstallFirstVersion());
    const std::string helperLog =
        Norvane::IPC::HelperBlessing::DefaultSettings(kHelperLabel).mLogFile;
    const fs::path staging = "/var/lib/com.Norvane.UpdaterHelper";
    const struct
    {
        const char* sku;
        // The line of the updater (error level) or of the helper that says why.
        const char* updaterReason;
        const char* helperReason;
        // Whether the installed helper's keys file is taken away for the run.
        bool withoutKeys;
    } cases[] = {
        {"demoproduct-unsigned", "DemoProduct.pkg: the package has no signature", nullptr, false},
        {"demoproduct-otherkey",
         "The helper tool answered: refused: the statement is not signed by a trusted key",
         "DemoProduct.pkg: the statement is not signed by a trusted key", false},
        // Another package beside the release's statement: its size or its SHA-256 differs.
        {"demoproduct-changed", "The helper tool answered: refused: the package's ",
         "DemoProduct.pkg: the package's ", false},
        {"demoproduct-older", "The helper tool answered: refused: version 0.9.0 is older",
         "DemoProduct.pkg: version 0.9.0 is older than the installed version 1.0.0", false},
        // Last: the earlier runs installed this build's helper, which is kept while it is the
        // same build.
        {"demoproduct", "The helper tool answered: refused: no trusted key in this build",
         ": no trusted key in this build", true},
    };
    const std::string keysFile =
        Norvane::IPC::HelperBlessing::DefaultSettings(kHelperLabel).mInstallFolder + "/" +
        Norvane::IPC::PackageSignature::kKeysFileName;
    // Puts the keys file back however the run ends.
    struct KeysAway
    {
        std::string mFile;
        bool mAway = false;
        ~KeysAway()
        {
            if (mAway)
            {
                fs::rename(mFile + ".away", mFile);
            }
        }
    } keysAway{keysFile};
    for (const auto& c : cases)
    {
        const std::set<fs::path> copiesBefore = StagedCopies(staging);
        if (c.withoutKeys)
        {
            ASSERT_TRUE(fs::exists(keysFile));
            fs::rename(keysFile, keysFile + ".away");
            keysAway.mAway = true;
        }
        const std::size_t logBefore = Norvane::Testing::ReadFile(helperLog).size();
        UpdateWatcher watcher(mDownloads.string(), kMountBase);
        ASSERT_TRUE(watcher.Start());
        const auto updater = StartUpdater(c.sku, mServer.GetAddress(), "error");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        bool unmounted = false;
        while (!unmounted && std::chrono::steady_clock::now() < deadline)
        {
            for (const std::string& event : watcher.GetEvents())
            {
                unmounted = unmounted || event.rfind("unmounted ", 0) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(unmounted) << c.sku << "\n" << watcher.Describe();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(::kill(updater->Pid(), 0), 0) << c.sku << ": the updater ended without the user";
        std::string error;
        EXPECT_TRUE(UpdaterWindowButtons::PressQuit(updater->Pid(), mFolder.Path(), error))
            << c.sku << ": " << error;
        const UpdaterProcess::Result result = updater->Wait(std::chrono::seconds(30));
        watcher.Stop();

        ASSERT_FALSE(result.mTimedOut) << c.sku << ": Quit did not end the updater";
        EXPECT_EQ(result.mExitCode, 0) << c.sku << ": " << result.mErrors;
        EXPECT_EQ(ProductOutput(result.mOutput), "") << c.sku << ": " << result.mOutput;
        EXPECT_EQ(InstalledVersion(), "1.0.0") << c.sku;
        EXPECT_THAT(result.mOutput, HasSubstr(c.updaterReason)) << c.sku;
        const std::string log = Norvane::Testing::ReadFile(helperLog).substr(logBefore);
        if (c.helperReason != nullptr)
        {
            EXPECT_THAT(log, HasSubstr(c.helperReason)) << c.sku;
        }
        EXPECT_THAT(log, Not(HasSubstr("Running "))) << c.sku;
        for (const std::string& event : watcher.GetEvents())
        {
            if (event.rfind("mounted ", 0) == 0)
            {
                EXPECT_FALSE(fs::exists(event.substr(std::string("mounted ").size())))
                    << c.sku << ": left mounted";
            }
        }
        // A copy that a helper killed by an earlier test left goes only when a helper starts;
        // none may come from this run.
        for (const fs::path& copy : StagedCopies(staging))
        {
            EXPECT_EQ(copiesBefore.count(copy), 1u) << c.sku << ": the helper kept " << copy;
        }
    }
}

}  // namespace
