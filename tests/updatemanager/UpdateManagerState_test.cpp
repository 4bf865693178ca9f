/*
 * Drives a registered product through UpdateManager's download and install states by calling
 * ProcessState, either directly or through the fixture's PumpWhile and PumpUntil. It covers
 * pausing and resuming with a Range header, verification failures, the confirm file that records a
 * verified download, cancel, forced launch, installation through the helper from InstallFixture,
 * the release's OS range, directory changes and refused actions. ManagerStateTest registers
 * myproduct at local version 1.0 against a 2.0 release, so tests usually start at update needed.
 * The server answers in queue order: request 0 is the description, 1 is the first download, and 2
 * is the next request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "ManagerFixture.h"
#include "support/InstallFixture.h"
#include "support/LogCapture.h"
#include "updatemanager/src/resources/InstallTools.h"
#include "updatemanager/src/resources/OsVersion.h"

namespace Norvane::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;
using Testing::Count;
using testing::ElementsAre;
using testing::HasSubstr;
using Testing::InstallerBody;
using Testing::kKey;
using Testing::LogCapture;
using Testing::ManagerTest;
using testing::Not;
using Testing::ReadFile;
using Testing::ScriptedResponse;
using Testing::WriteFile;

// An application bundle whose XML info dictionary gives version.
void WriteBundle(const fs::path& bundle, const std::string& version)
{
    // The scanner definition in WholeUpdateOfAProduct points at this bundle. The local version the
    // manager reports follows the version written here: 1.0.0 at first, 2.0.0 after the install.
    WriteFile(bundle / "Contents" / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "  <key>CFBundleName</key>\n  <string>Product</string>\n"
              "  <key>CFBundleVersion</key>\n  <string>" +
                  version + "</string>\n</dict>\n</plist>\n");
}

// The Range header of the index-th request.
std::string RangeOf(const Testing::ScriptedHttpServer& server, std::size_t index)
{
    const std::vector<Testing::ReceivedRequest> requests = server.GetRequests();
    // An index past the end gives a marker text, so the comparison fails instead of reading out of
    // range. Tests expect "<absent>" when a request carried no Range header, meaning a download
    // from the first byte.
    return index < requests.size() ? requests[index].Header("Range") : "<no such request>";
}

class ManagerStateTest : public ManagerTest
{
protected:
    fs::path InstallerFile() const { return Downloads() / "Product.dmg"; }
    // The confirm file sits beside the installer: the installer path with kConfirmExtension
    // appended.
    fs::path ConfirmFile() const { return InstallerFile().string() + Installer::kConfirmExtension; }

    // Registers the product at installed version 1.0 with the latest release 2.0 of body.
    void Register(const std::string& body)
    {
        mServer.Enqueue(Answer("2.0", body));
        mManager->AddProduct(kKey, "1.0");
    }

    // 60000 bytes is large enough that a download stopped after its first chunk leaves a partial
    // file, which the pause test asserts.
    const std::string mBody = InstallerBody(60000);
};

TEST_F(ManagerStateTest, WholeUpdateOfAProduct)
{
    Testing::InstallFixture install;
    install.Write("content/Product.pkg", "package");
    // The helper answers "ok", so the install reports success, and the fixture records each
    // request the helper receives.
    install.StartHelper("ok");
    const fs::path bundle = mFolder.Path() / "apps" / "Product.app";
    WriteBundle(bundle, "1.0.0");
    const fs::path definition = mFolder.Path() / "scanner.json";
    WriteFile(definition,
              "{\"scanner\": [{\"name\": \"Product\", \"sku\": \"myproduct\", "
              "\"rules\": [{\"file\": \"" +
                  bundle.string() + "\"}]}]}");
    // The scanner definition maps SKU myproduct to the bundle, so Init reads local version 1.0.0
    // from it rather than from AddProduct.
    CreateManager(mServer.GetAddress(), definition.string());

    const std::string body = InstallerBody(100000);
    // Three answers in order: the description for Init, the installer file, and the description
    // asked again after the install finishes.
    mServer.Enqueue(Answer("2.0", body));
    ScriptedResponse file = File(body);
    // Keeps the download running over several passes.
    file.mDelay = std::chrono::milliseconds(300);
    mServer.Enqueue(file);
    mServer.Enqueue(Answer("2.0", body));
    // As the window does: install silently once the installer is available.
    mRecorder.mOnChanged = [this](UpdateStatus status)
    {
        if (status == kInstallerAvailable)
        {
            EXPECT_TRUE(mManager->LaunchInstall(kKey, true));
        }
    };

    LogCapture capture({"update_manager"}, ELogLevel::kInfo);
    // Init scans the installed bundle and queries the server, which takes the first queued answer.
    mManager->Init();
    ASSERT_EQ(Status(), kUpdateNeeded);
    EXPECT_EQ(mManager->GetProduct(kKey).mLocalVersion, "1.0.0");
    ASSERT_TRUE(mManager->LaunchDownload(kKey, true));
    EXPECT_EQ(Status(), kDownloadInProgress);

    // Download: at most one progress event per pass, and no change event while it runs.
    const std::size_t downloadStart = mRecorder.mEvents.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Status() == kDownloadInProgress && std::chrono::steady_clock::now() < deadline)
    {
        const std::size_t before = mRecorder.mEvents.size();
        mManager->ProcessState();
        const std::vector<std::string> pass = mRecorder.Since(before);
        // While the download runs, a pass adds at most one progress event. The pass on which it
        // ends may add up to three, because the change to installer available also triggers the
        // handler's install launch.
        EXPECT_LE(pass.size(), Status() == kDownloadInProgress ? 1u : 3u);
        if (Status() == kDownloadInProgress && !pass.empty())
        {
            EXPECT_THAT(pass[0], HasSubstr(" running")) << pass[0];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The status moves past installer available to installer start because mOnChanged launched the
    // install from inside that change event.
    ASSERT_EQ(Status(), kInstallerStart) << "the download did not end within 30 s";
    const std::vector<std::string> progress = mRecorder.Since(downloadStart, "progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.back(), "progress myproduct soft: 100 completed");
    // Only the final completed progress value, 100, was reported.
    EXPECT_EQ(mRecorder.mCompletedProgress, std::vector<double>{100.0});
    EXPECT_THAT(mRecorder.Since(downloadStart, "changed"),
                ElementsAre("changed myproduct soft: installer available"));
    EXPECT_EQ(ReadFile(InstallerFile()), body);
    EXPECT_TRUE(fs::exists(ConfirmFile()));
    // Request 1 is the download, and it started from byte 0.
    EXPECT_EQ(RangeOf(mServer, 1), "<absent>");

    // Installation, without collecting the result yet.
    const std::size_t installStart = mRecorder.mEvents.size();
    const auto installDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Status() != kInstallComplete && std::chrono::steady_clock::now() < installDeadline)
    {
        mManager->ProcessState();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Status(), kInstallComplete) << "the installation did not end within 30 s";
    // The installed image is the basis of the next delta update.
    EXPECT_EQ(ReadFile(mFolder.Path() / "cache/norvane-updater/basis/myproduct.image"), body);
    // Until the result is collected, every pass fires install complete again, one event per pass.
    for (int pass = 0; pass < 3; ++pass)
    {
        const std::size_t before = mRecorder.mEvents.size();
        mManager->ProcessState();
        EXPECT_THAT(mRecorder.Since(before),
                    ElementsAre("changed myproduct soft: install complete"));
    }
    std::vector<std::string> changes = mRecorder.Since(installStart, "changed");
    // std::unique drops the repeats from the passes above, leaving the distinct sequence of
    // states.
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    EXPECT_THAT(changes, ElementsAre("changed myproduct soft: install in progress",
                                     "changed myproduct soft: install complete"));
    EXPECT_EQ(install.HelperRequests().size(), 1u);
    EXPECT_THAT(install.HelperRequests().front(), HasSubstr("/Product.pkg"));

    // The package installer is a fake: the installed release appears here.
    WriteBundle(bundle, "2.0.0");
    const std::size_t collectStart = mRecorder.mEvents.size();
    // Once the bundle shows 2.0.0, the pumped passes collect the result: finished success, up to
    // date, and a third request that re-queries the description.
    ASSERT_TRUE(PumpUntil([&] { return !mRecorder.Since(collectStart, "finished").empty(); }))
        << "no InstallFinishedEvent within 30 s";
    EXPECT_THAT(mRecorder.Since(collectStart, "finished"),
                ElementsAre("finished myproduct soft: success"));
    EXPECT_EQ(Status(), kUpToDate);
    EXPECT_EQ(mManager->GetProduct(kKey).mLocalVersion, "2.0.0");
    EXPECT_EQ(mServer.GetRequests().size(), 3u);
    const std::string log = EndManagerAndStop(capture);

    EXPECT_THAT(log, HasSubstr("| info   |  Launch download for Product (soft/myproduct)\n"));
    EXPECT_THAT(log, HasSubstr("| info   | State for product myproduct (soft) switch from download "
                               "in progress to installer available\n"));
    EXPECT_THAT(log, HasSubstr("| info   | State for product myproduct (soft) switch from "
                               "installer start to install in progress\n"));
    EXPECT_THAT(log, HasSubstr("| info   | Installation of Product\"" + InstallerFile().string() +
                               "\" complete with status install complete\n"));
    EXPECT_THAT(log, HasSubstr("| notice | Install of product 'soft/myproduct' succeeded\n"));
}

TEST_F(ManagerStateTest, StoppedDownloadPausesThenResumesFromItsPosition)
{
    LogCapture capture({"update_manager"}, ELogLevel::kInfo);
    Register(mBody);
    ScriptedResponse slow = File(mBody);
    slow.mDelay = std::chrono::milliseconds(300);
    mServer.Enqueue(slow);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    const std::size_t start = mRecorder.mEvents.size();
    ASSERT_TRUE(PumpUntil([&] { return mManager->IsDownloading(kKey); }))
        << "the download did not start within 30 s";
    // The transfer stops after its first chunk.
    EXPECT_TRUE(mManager->StopDownload(kKey, true));
    EXPECT_EQ(Status(), kDownloadInProgress) << "the next pass takes the stop over";
    ASSERT_TRUE(PumpWhile(kDownloadInProgress)) << "the download did not end within 30 s";
    EXPECT_EQ(Status(), kDownloadPaused);
    EXPECT_FALSE(mManager->IsDownloading(kKey));
    EXPECT_THAT(mRecorder.Since(start, "changed"),
                ElementsAre("changed myproduct soft: download paused"));

    // The partial file's size is the resume position.
    const std::uintmax_t have = fs::file_size(InstallerFile());
    ASSERT_GT(have, 0u);
    ASSERT_LT(have, mBody.size());
    ScriptedResponse rest = File(mBody.substr(have));
    rest.mStatus = 206;
    // A 206 answer with the matching Content-Range. For example, with 16384 bytes held, the header
    // reads "bytes 16384-59999/60000" and the body is the remaining 43616 bytes.
    rest.mHeaders = {{"Content-Range", "bytes " + std::to_string(have) + "-" +
                                           std::to_string(mBody.size() - 1) + "/" +
                                           std::to_string(mBody.size())}};
    mServer.Enqueue(rest);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(PumpWhile(kDownloadInProgress)) << "the resumed download did not end in 30 s";
    EXPECT_EQ(Status(), kInstallerAvailable);
    // The resumed request asked for everything from the held size onward.
    EXPECT_EQ(RangeOf(mServer, 2), "bytes=" + std::to_string(have) + "-");
    EXPECT_EQ(ReadFile(InstallerFile()), mBody);
    EXPECT_TRUE(fs::exists(ConfirmFile()));
    const std::string log = EndManagerAndStop(capture);
    EXPECT_THAT(log, HasSubstr("| info   | Stop download for Product (myproduct)\n"));
    EXPECT_EQ(Count(log,
                    "| info   | State for product myproduct (soft) switch from download "
                    "in progress to download paused\n"),
              1u);
}

TEST_F(ManagerStateTest, FailedDownloadIsAnErrorAndStartsOverOnTheNextLaunch)
{
    Register(mBody);
    std::string wrong = mBody;
    // One changed byte makes the checksum differ, so verification fails and no confirm file is
    // written.
    wrong[100] = '#';
    mServer.Enqueue(File(wrong));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(PumpWhile(kDownloadInProgress)) << "the download did not end within 30 s";
    EXPECT_EQ(Status(), kDownloadError);
    EXPECT_FALSE(fs::exists(ConfirmFile()));

    mServer.Enqueue(File(mBody));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(PumpWhile(kDownloadInProgress)) << "the second download did not end in 30 s";
    EXPECT_EQ(Status(), kInstallerAvailable);
    // The next launch sends no Range header: a failed file is not resumed but fetched again from
    // byte 0.
    EXPECT_EQ(RangeOf(mServer, 2), "<absent>");
    EXPECT_EQ(ReadFile(InstallerFile()), mBody);
}

// The file is damaged after the downloader verified it and before the manager records it: no
// confirm file, a download error, and the next launch starts over.
TEST_F(ManagerStateTest, AFileDamagedBetweenVerificationAndConfirmIsNeverConfirmed)
{
    Register(mBody);
    mServer.Enqueue(File(mBody));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    const std::shared_ptr<DownloaderBackgrounder> downloader =
        mManager->GetProduct(kKey).mDownloader;
    ASSERT_TRUE(downloader);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The test polls the downloader's own mStatus, set by its background work, instead of calling
    // ProcessState. This leaves the window before the manager records the download open.
    while (downloader->mStatus != DownloaderBackgrounder::kDownloadComplete &&
           std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(downloader->mStatus, DownloaderBackgrounder::kDownloadComplete);
    {
        // The byte is overwritten in place, so the size stays correct and only the contents differ
        // from the checksum.
        fs::fstream out(InstallerFile(), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(100);
        out.put('#');
    }
    // The pass that records the download finds the file no longer matches, so it reports an error
    // instead of writing the confirm file.
    ASSERT_TRUE(PumpWhile(kDownloadInProgress));
    EXPECT_EQ(Status(), kDownloadError);
    EXPECT_FALSE(fs::exists(ConfirmFile()));

    mServer.Enqueue(File(mBody));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(PumpWhile(kDownloadInProgress));
    EXPECT_EQ(Status(), kInstallerAvailable);
    EXPECT_EQ(RangeOf(mServer, 2), "<absent>");
    EXPECT_EQ(ReadFile(InstallerFile()), mBody);
}

TEST_F(ManagerStateTest, AConfirmFileThatCannotBeWrittenIsADownloadError)
{
    // A directory where the confirm file goes: the verified download cannot be recorded.
    fs::create_directories(ConfirmFile() / "kept");
    Register(mBody);
    mServer.Enqueue(File(mBody));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(PumpWhile(kDownloadInProgress)) << "the download did not end within 30 s";
    EXPECT_EQ(Status(), kDownloadError);
    EXPECT_TRUE(fs::is_directory(ConfirmFile() / "kept"));
}

TEST_F(ManagerStateTest, CancelDownloadRemovesNoDirectory)
{
    // A directory at the installer's or the confirm file's path: the cancel fails, the
    // directory and what it holds stay.
    const std::pair<const char*, fs::path> cases[] = {
        {"installer", InstallerFile()},
        {"confirm file", ConfirmFile()},
    };
    Register(mBody);
    for (const auto& [name, path] : cases)
    {
        SCOPED_TRACE(name);
        // The directory holds a file, so the cancel would have to delete more than a plain file to
        // succeed. It refuses, and its contents stay.
        fs::create_directories(path / "sub");
        WriteFile(path / "sub" / "file", "kept");
        EXPECT_FALSE(mManager->CancelDownload(kKey));
        EXPECT_EQ(ReadFile(path / "sub" / "file"), "kept");
        fs::remove_all(path);
        // Once the path is gone, nothing blocks the cancel and it returns true.
        EXPECT_TRUE(mManager->CancelDownload(kKey)) << "without the directory";
    }
}

TEST_F(ManagerStateTest, AHelperThatNeverAnswersFailsTheInstallAndTheManagerStillEnds)
{
    Testing::InstallFixture install;
    install.Write("content/Product.pkg", "package");
    // A helper started without an answer never replies. The shortened 500 ms reply timeout then
    // turns the install into a failure quickly.
    install.StartHelper(std::nullopt);
    InstallTools::Settings settings = InstallTools::Current();
    settings.mHelperReplyTimeout = std::chrono::milliseconds(500);
    InstallTools::SetForTesting(settings);
    Register(mBody);
    mServer.Enqueue(File(mBody));
    mRecorder.mOnChanged = [this](UpdateStatus status)
    {
        if (status == kInstallerAvailable)
        {
            EXPECT_TRUE(mManager->LaunchInstall(kKey, true));
        }
    };
    ASSERT_TRUE(mManager->LaunchDownload(kKey, true));
    ASSERT_TRUE(PumpUntil([&] { return !mRecorder.Since(0, "finished").empty(); }))
        << "no InstallFinishedEvent within 30 s";
    EXPECT_THAT(mRecorder.Since(0, "finished"), ElementsAre("finished myproduct soft: failure"));
    EXPECT_EQ(install.HelperRequests().size(), 1u);

    // The install thread is idle again: the manager's end joins it at once.
    auto ended = std::async(std::launch::async, [this] { mManager.reset(); });
    if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    {
        ADD_FAILURE() << "~UpdateManager waits for the helper";
        install.StopHelper();  // Ends the wait so that the test can finish.
    }
    ended.get();
}

TEST_F(ManagerStateTest, ForcedLaunchDeletesTheFilesAndStartsFromTheFirstByte)
{
    WriteFile(InstallerFile(), mBody);
    Installer confirmed(InstallerUrl(), InstallerFile(), kUnknown);
    // An installer and its confirm file already on disk make the registration land directly at
    // installer available.
    ASSERT_TRUE(confirmed.ConfirmDownload(""));
    Register(mBody);
    ASSERT_EQ(Status(), kInstallerAvailable);

    ScriptedResponse slow = File(mBody);
    slow.mDelay = std::chrono::milliseconds(200);
    mServer.Enqueue(slow);
    // A forced launch deletes both files first, so the confirm file is gone while the download
    // runs and the new request carries no Range header.
    ASSERT_TRUE(mManager->LaunchDownload(kKey, true));
    EXPECT_EQ(Status(), kDownloadInProgress);
    EXPECT_FALSE(fs::exists(ConfirmFile()));
    ASSERT_TRUE(PumpWhile(kDownloadInProgress)) << "the download did not end within 30 s";
    EXPECT_EQ(Status(), kInstallerAvailable);
    EXPECT_EQ(RangeOf(mServer, 1), "<absent>");
    // Appending to the old file would have doubled it.
    EXPECT_EQ(ReadFile(InstallerFile()), mBody);
}

TEST_F(ManagerStateTest, LaunchOnAnUpToDateProductNeedsForce)
{
    LogCapture capture({"update_manager"});
    mServer.Enqueue(Answer("1.0", mBody));
    mManager->AddProduct(kKey, "1.0");
    ASSERT_EQ(Status(), kUpToDate);

    // Without force, a launch on an up-to-date product is refused with a warning and sends no
    // request.
    EXPECT_FALSE(mManager->LaunchDownload(kKey, false));
    EXPECT_EQ(Status(), kUpToDate);
    EXPECT_EQ(mServer.GetRequests().size(), 1u);

    mServer.Enqueue(File(mBody));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, true));
    ASSERT_TRUE(PumpWhile(kDownloadInProgress)) << "the download did not end within 30 s";
    EXPECT_EQ(RangeOf(mServer, 1), "<absent>");
    EXPECT_EQ(ReadFile(InstallerFile()), mBody);
    // The next pass recomputes: the installed version is the latest.
    mManager->ProcessState();
    EXPECT_EQ(Status(), kUpToDate);
    const std::string log = EndManagerAndStop(capture);
    EXPECT_EQ(Count(log,
                    "| warning |  Attempt to launch download for Product "
                    "(soft/myproduct) but status is up-to-date\n"),
              1u);
}

TEST_F(ManagerStateTest, OperatingSystemRangeOfTheRelease)
{
    const OsVersion os = GetRunningOsVersion();
    // A major version of 0 means the running OS version could not be read.
    if (os.mMajor == 0)
    {
        GTEST_SKIP() << "the running OS version cannot be read from /etc/os-release";
    }
    const std::string running = std::to_string(os.mMajor) + "." + std::to_string(os.mMinor);
    struct Case
    {
        const char* name;
        std::string min;
        std::string max;
        UpdateStatus expected;
    };
    // An empty min or max means that side of the range has no bound. One major version above or
    // below the running one puts the release out of range.
    const Case cases[] = {
        {"range holds the running version", running, running, kUpdateNeeded},
        {"minimum above", std::to_string(os.mMajor + 1) + ".0", "", kOsNotSupported},
        {"maximum below", "", std::to_string(os.mMajor - 1) + ".0", kOsNotSupported},
    };
    for (const Case& c : cases)
    {
        CreateManager(mServer.GetAddress());
        LogCapture capture({"update_manager"}, ELogLevel::kInfo);
        mServer.Enqueue(Answer("2.0", mBody,
                               {{"platform_min_version", c.min}, {"platform_max_version", c.max}}));
        mManager->AddProduct(kKey, "1.0");
        EXPECT_EQ(Status(), c.expected) << c.name;
        // A status of 10 is skipped by every pass: no event, no log line. The log holds the
        // registration's query and the manager's end only.
        const std::size_t before = mRecorder.mEvents.size();
        for (int pass = 0; pass < 3; ++pass)
        {
            mManager->ProcessState();
        }
        EXPECT_EQ(Status(), c.expected) << c.name;
        EXPECT_TRUE(mRecorder.Since(before).empty()) << c.name;
        const std::string log = EndManagerAndStop(capture);
        // Exactly two log lines appear, so neither the registration nor the passes logged anything
        // else.
        EXPECT_EQ(Count(log, "[LOG]"), 2u) << c.name << "\n" << log;
        EXPECT_THAT(log, HasSubstr("|  Getting descriptions for all products\n")) << c.name;
        EXPECT_THAT(log, HasSubstr("|  Terminate UpdateManager\n")) << c.name;
    }
}

TEST_F(ManagerStateTest, DownloadDirectoryChangesOnlyWhileNothingDownloads)
{
    Register(mBody);
    const std::string other = (mFolder.Path() / "other").string() + "/";
    // While nothing downloads, the change is accepted and the installer's file path moves into the
    // new directory, announced by a list event.
    EXPECT_TRUE(mManager->SetDownloadDirectory(other));
    EXPECT_EQ(mManager->GetProduct(kKey).mInstaller.GetFile().string(), other + "Product.dmg");
    EXPECT_EQ(mRecorder.mEvents.back(), "list");

    ScriptedResponse slow = File(mBody);
    slow.mDelay = std::chrono::milliseconds(1000);
    mServer.Enqueue(slow);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(PumpUntil([&] { return mManager->IsDownloading(kKey); }))
        << "the download did not start within 30 s";
    // During a download, the same directory text is accepted and a different one is refused,
    // leaving the directory unchanged.
    EXPECT_TRUE(mManager->SetDownloadDirectory(other)) << "the same text is always accepted";
    EXPECT_FALSE(mManager->SetDownloadDirectory(Downloads().string() + "/"));
    EXPECT_EQ(mManager->GetDownloadDirectory(), other);

    EXPECT_TRUE(mManager->StopDownload(kKey, true));
    ASSERT_TRUE(PumpWhile(kDownloadInProgress)) << "the download did not stop within 30 s";
    ASSERT_EQ(Status(), kDownloadPaused);
    // A paused download does not block the change and keeps its file.
    EXPECT_TRUE(mManager->SetDownloadDirectory(Downloads().string() + "/"));
    EXPECT_EQ(mManager->GetProduct(kKey).mInstaller.GetFile().string(), other + "Product.dmg");
    EXPECT_EQ(Status(), kDownloadPaused);
}

TEST_F(ManagerStateTest, RefusedActionsAndUnknownProducts)
{
    LogCapture capture({"update_manager"});
    Register(mBody);
    const ProductKey unknown{"none", "soft"};
    // Every action on an unknown key returns false and sends no request.
    EXPECT_FALSE(mManager->LaunchDownload(unknown, true));
    EXPECT_FALSE(mManager->StopDownload(unknown, false));
    EXPECT_FALSE(mManager->CancelDownload(unknown));
    EXPECT_FALSE(mManager->IsDownloading(unknown));
    EXPECT_FALSE(mManager->LaunchInstall(unknown, true));
    // A known product still at update needed has no installer to launch, so the install is refused
    // with a warning.
    EXPECT_FALSE(mManager->LaunchInstall(kKey, true));
    EXPECT_FALSE(mManager->IsDownloading(kKey));
    mManager->ProcessCompletedInstallers();
    EXPECT_EQ(Status(), kUpdateNeeded);
    EXPECT_EQ(mServer.GetRequests().size(), 1u);
    const std::string log = EndManagerAndStop(capture);

    const char* const expected[] = {
        "| error  | Could not find product info for none while launching download\n",
        "| error  | Could not find product info for none while stopping download\n",
        "| warning | Could not find product info for none while launching install\n",
        "| warning | Attempt to launch installer for Product (myproduct) but installer is not "
        "available.\n",
    };
    for (const char* line : expected)
    {
        EXPECT_THAT(log, HasSubstr(line));
    }
    EXPECT_EQ(Count(log, "while stopping download"), 2u) << "StopDownload and CancelDownload";
    // Nothing else is an error or a warning: ProcessCompletedInstallers had nothing to say.
    EXPECT_EQ(Count(log, "| error  |") + Count(log, "| warning |"), 5u) << log;
}

TEST_F(ManagerStateTest, DownloadDirectoryThatCannotBeCreated)
{
    LogCapture capture({"update_manager"});
    Register(mBody);
    // A name longer than the file system allows; the quote and "&" show the path's quoting.
    const std::string name = "q\"&" + std::string(300, 'a');
    ASSERT_TRUE(mManager->SetDownloadDirectory((mFolder.Path() / name).string() + "/"));
    const UpdateStatus before = Status();

    EXPECT_FALSE(mManager->LaunchDownload(kKey, false));
    EXPECT_EQ(Status(), before);
    EXPECT_EQ(mServer.GetRequests().size(), 1u);
    const std::string log = EndManagerAndStop(capture);
    const std::string quoted =
        "\"" + mFolder.Path().string() + "/q&\"&&" + std::string(300, 'a') + "\"";
    EXPECT_THAT(log, HasSubstr("| error  | Can't create download dir '" + quoted + "': ")) << log;
    // The failed creation refuses the launch before anything is logged for it, so the status and
    // the request count stay unchanged.
    EXPECT_THAT(log, Not(HasSubstr("Launch download")));
}

}  // namespace
}  // namespace Norvane::UpdateManager
