#include "updatemanager/src/updater/UpdaterWindow.h"

#include <Poco/Net/ServerSocket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "basictools/process.h"
#include "support/LogCapture.h"
#include "updatemanager/src/resources/InstallTools.h"
#include "updater/GuiTest.h"
#include "updater/UpdateServer.h"

namespace Norvane::Updater
{
namespace
{

using namespace std::chrono_literals;
using testing::HasSubstr;
using Testing::UpdateServer;
using UpdateManager::UpdateStatus;

// The window against the scripted server and the fake install tools, pumped by calling its timer
// callback directly so that every test decides when a tick happens.
class UpdaterWindowTest : public Testing::GuiTest
{
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        const char* home = std::getenv("HOME");
        mOldHome = home ? std::optional<std::string>(home) : std::nullopt;
        ::setenv("HOME", mUpdate.Home().c_str(), 1);
    }

    void TearDown() override
    {
        mWindow.reset();
        if (mOldHome)
        {
            ::setenv("HOME", mOldHome->c_str(), 1);
        }
        else
        {
            ::unsetenv("HOME");
        }
    }

    UpdaterWindow& Start()
    {
        mWindow = std::make_unique<UpdaterWindow>(UpdateServer::kSku, mUpdate.mServer.GetAddress());
        mWindow->Init();
        return *mWindow;
    }

    const UpdateManager::ProductModel& Product() const
    {
        return mWindow->GetUpdateManager().GetProduct(UpdateServer::kSku, "soft");
    }
    UpdateStatus Status() const { return Product().mInstaller.GetStatus(); }

    static bool QuitRequested()
    {
        return juce::MessageManager::getInstance()->hasStopMessageBeenSent();
    }

    // An update whose automatic installation fails: the image cannot be attached, and the
    // helper refuses the image it is then given.
    UpdaterWindow& StartWithFailingInstall()
    {
        mUpdate.ServeUpdate();
        mUpdate.mTools.Write("attach-status", "1");
        mUpdate.mTools.StartHelper("refused");
        return Start();
    }

    // Ten timer ticks, whatever they bring.
    void TickTenTimes()
    {
        for (int tick = 0; tick < 10; ++tick)
        {
            mWindow->timerCallback();
        }
    }

    // Ticks every 20 ms until done() holds; false when timeout passed first.
    bool TickUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return false;
            }
            mWindow->timerCallback();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Waits until the product's downloader has given up its current order, then ticks once:
    // with an unreachable image host every such tick takes one "download paused".
    void TickAfterDownloadStopped()
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!Product().mDownloader->HasStopped())
        {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download never stopped";
            std::this_thread::sleep_for(5ms);
        }
        mWindow->timerCallback();
    }

    // The description names an image on a port where nothing listens: every download attempt
    // is refused and ends as "download paused".
    void ServeUnreachableImage()
    {
        int port = 0;
        {
            Poco::Net::ServerSocket closed(0);
            port = closed.address().port();
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Product.dmg";
        mUpdate.mServer.SetFallback(UpdateServer::Json(mUpdate.Description("2.0", "", url)));
    }

    // The panel's children that show whether the manual installation is offered.
    bool ShowsManualInstall() const
    {
        bool barVisible = false;
        int visibleButtons = 0;
        for (juce::Component* child : mWindow->GetPanel().getChildren())
        {
            if (dynamic_cast<juce::ProgressBar*>(child) != nullptr)
            {
                barVisible = child->isVisible();
            }
            if (dynamic_cast<juce::TextButton*>(child) != nullptr && child->isVisible())
            {
                ++visibleButtons;
            }
        }
        return !barVisible && visibleButtons == 2;
    }

    void Notify() { mWindow->notify({UpdateServer::kSku, "soft"}); }

    UpdateServer mUpdate;
    std::optional<std::string> mOldHome;
    std::unique_ptr<UpdaterWindow> mWindow;
};

TEST_F(UpdaterWindowTest, InitShowsTheWindowAndStartsTheDownload)
{
    mUpdate.ServeUpdate();
    UpdaterWindow& window = Start();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isAlwaysOnTop());
    EXPECT_EQ(window.getName(), "Auto Update");
    EXPECT_EQ(window.getBackgroundColour(), juce::Colour(0xFFD3D3D3));
    EXPECT_EQ(window.getContentComponent(), &window.GetPanel());
    EXPECT_EQ(window.GetPanel().getBounds(), juce::Rectangle<int>(0, 0, 300, 100));
    EXPECT_EQ(window.GetPanel().GetMessage(), "Downloading latest version...");
    EXPECT_EQ(Status(), UpdateManager::kDownloadInProgress);
    EXPECT_TRUE(window.isTimerRunning());
    EXPECT_EQ(window.getTimerInterval(), UpdaterWindow::kTimerPeriodMs);
    EXPECT_TRUE(TickUntil([&] { return mUpdate.ImageRequests() == 1; }));
}

TEST_F(UpdaterWindowTest, SixPausesInARowFailTheUpdate)
{
    ServeUnreachableImage();
    Start();
    Testing::LogCapture capture({"update_manager"}, ELogLevel::kInfo);
    for (int pause = 1; pause <= UpdaterWindow::kMaxPauseRetries; ++pause)
    {
        TickAfterDownloadStopped();
        ASSERT_FALSE(QuitRequested()) << "pause " << pause;
        // Resumed: downloading again.
        ASSERT_EQ(Status(), UpdateManager::kDownloadInProgress) << "pause " << pause;
    }
    TickAfterDownloadStopped();
    const std::string log = capture.Stop();
    EXPECT_TRUE(QuitRequested());
    EXPECT_EQ(mWindow->GetPanel().GetMessage(), "Update failed.");
    EXPECT_EQ(mWindow->GetPanel().GetProgress(), 0.0);
    EXPECT_FALSE(mWindow->ShouldRelaunch());
    // Five resumptions, none after the sixth pause.
    int launches = 0;
    for (std::size_t at = log.find("Launch download for"); at != std::string::npos;
         at = log.find("Launch download for", at + 1))
    {
        ++launches;
    }
    EXPECT_EQ(launches, UpdaterWindow::kMaxPauseRetries) << log;
}

TEST_F(UpdaterWindowTest, ADownloadInProgressNotificationStartsTheCountAgain)
{
    ServeUnreachableImage();
    Start();
    for (int pause = 1; pause <= 3; ++pause)
    {
        TickAfterDownloadStopped();
    }
    ASSERT_EQ(Status(), UpdateManager::kDownloadInProgress);
    Notify();
    EXPECT_EQ(mWindow->GetPanel().GetMessage(), "Downloading latest version...");
    for (int pause = 1; pause <= UpdaterWindow::kMaxPauseRetries; ++pause)
    {
        TickAfterDownloadStopped();
        ASSERT_FALSE(QuitRequested()) << "pause " << pause << " after the reset";
    }
    TickAfterDownloadStopped();
    EXPECT_TRUE(QuitRequested());
    EXPECT_EQ(mWindow->GetPanel().GetMessage(), "Update failed.");
}

TEST_F(UpdaterWindowTest, InstallCompleteAsksForTheRelaunchAndQuits)
{
    mUpdate.ServeUpdate();
    mUpdate.mTools.StartHelper("ok");
    Start();
    ASSERT_TRUE(TickUntil([] { return QuitRequested(); }));
    EXPECT_TRUE(mWindow->ShouldRelaunch());
    // The installation ran once, silently through the helper, and its download is gone.
    EXPECT_THAT(mUpdate.mTools.Record(), HasSubstr("diskimage [attach]"));
    EXPECT_EQ(mUpdate.mTools.HelperRequests().size(), 1u);
    EXPECT_FALSE(boost::filesystem::exists(mUpdate.DownloadedImage()));
    EXPECT_FALSE(boost::filesystem::exists(mUpdate.DownloadedImage().string() + ".confirm"));
}

// The automatic installation fails (the image cannot be attached, and the helper refuses the
// image it is then given): from then on the error shows "Install failed." and the buttons, and
// the window stays.
TEST_F(UpdaterWindowTest, FailedInstallOffersTheManualInstallAndStays)
{
    StartWithFailingInstall();
    ASSERT_TRUE(TickUntil([&] { return ShowsManualInstall(); }));
    EXPECT_EQ(mWindow->GetPanel().GetMessage(), "Install failed.");
    TickTenTimes();
    EXPECT_FALSE(QuitRequested());
    EXPECT_FALSE(mWindow->ShouldRelaunch());
    EXPECT_TRUE(ShowsManualInstall());
    EXPECT_TRUE(mWindow->isVisible());
}

// The administrator's authentication that pkexec asks for is left unanswered: the blessing ends
// at its deadline, the window goes on ticking meanwhile, and then shows "Install failed." with
// its two buttons and stays.
TEST_F(UpdaterWindowTest, AnUnansweredPkexecEndsInInstallFailed)
{
    mUpdate.ServeUpdate();
    // A folder that the other user can reach, for the service socket and the fake pkexec.
    struct Folder
    {
        Folder()
        {
            char pattern[] = "/tmp/blessingXXXXXX";
            mPath = ::mkdtemp(pattern);
            boost::filesystem::permissions(mPath, boost::filesystem::perms(0755));
        }
        ~Folder() { boost::filesystem::remove_all(mPath); }
        boost::filesystem::path mPath;
    } made;
    const boost::filesystem::path folder = made.mPath;
    const std::string pkexec = (folder / "pkexec").string();
    std::ofstream(pkexec) << "#!/bin/sh\nexec sleep 600\n";
    boost::filesystem::permissions(pkexec, boost::filesystem::perms(0755));
    // Root's blessing never runs pkexec: as root the blessing runs as another user.
    UpdateManager::InstallTools::Settings settings = UpdateManager::InstallTools::Current();
    settings.mAuthorize = [folder, pkexec](const std::string&)
    {
        RunOptions options;
        options.mNullInput = true;
        options.mOutputFile = (folder / "blessing.out").string();
        options.mTimeLimit = 60s;
        RunProgram({HELPER_TEST_CLIENT_PATH, folder.string(), ::geteuid() == 0 ? "65534" : "-1",
                    "bless", pkexec, "1000"},
                   options);
        std::ifstream output(options.mOutputFile);
        const std::string text((std::istreambuf_iterator<char>(output)),
                               std::istreambuf_iterator<char>());
        return text.find("BLESSED:1") != std::string::npos;
    };
    UpdateManager::InstallTools::SetForTesting(settings);
    Start();
    const auto begin = std::chrono::steady_clock::now();
    int ticks = 0;
    ASSERT_TRUE(TickUntil(
        [&]
        {
            ++ticks;
            return ShowsManualInstall();
        }));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
    // A tick every 20 ms all along: the window never waited for the blessing.
    EXPECT_GE(ticks, 25);
    EXPECT_EQ(mWindow->GetPanel().GetMessage(), "Install failed.");
    TickTenTimes();
    EXPECT_FALSE(QuitRequested());
    EXPECT_TRUE(ShowsManualInstall());
    EXPECT_TRUE(mWindow->isVisible());
    // The blessing failed because pkexec was killed at its deadline, and no helper was asked.
    std::ifstream output((folder / "blessing.out").string());
    const std::string blessing((std::istreambuf_iterator<char>(output)),
                               std::istreambuf_iterator<char>());
    EXPECT_THAT(blessing, HasSubstr("pkexec did not install the helper within 1000 ms"));
    EXPECT_TRUE(mUpdate.mTools.HelperRequests().empty());
}

TEST_F(UpdaterWindowTest, InstallerAvailableTwiceLaunchesOnce)
{
    StartWithFailingInstall();
    ASSERT_TRUE(TickUntil([&] { return ShowsManualInstall(); }));
    // The failed installation's image is still there and confirmed: the product is back to
    // "installer available", which the window has acted on already.
    ASSERT_TRUE(TickUntil([&] { return Status() == UpdateManager::kInstallerAvailable; }));
    Notify();
    TickTenTimes();
    EXPECT_EQ(Status(), UpdateManager::kInstallerAvailable);
    const std::string record = mUpdate.mTools.Record();
    EXPECT_EQ(record.find("diskimage [attach]"), record.rfind("diskimage [attach]")) << record;
}

TEST_F(UpdaterWindowTest, LaunchInstallerRefreshesAndOpensTheInstallerForTheUser)
{
    StartWithFailingInstall();
    ASSERT_TRUE(TickUntil([&] { return ShowsManualInstall(); }));
    ASSERT_TRUE(TickUntil([&] { return Status() == UpdateManager::kInstallerAvailable; }));
    mUpdate.mTools.Write("attach-status", "0");
    const std::size_t requestsBefore = mUpdate.mServer.GetRequests().size();
    const std::size_t helperRequestsBefore = mUpdate.mTools.HelperRequests().size();

    mWindow->LaunchManualInstall();
    EXPECT_EQ(mUpdate.mServer.GetRequests().size(), requestsBefore + 1) << "no refresh";
    EXPECT_FALSE(mWindow->isAlwaysOnTop());
    EXPECT_TRUE(
        TickUntil([&] { return mUpdate.mTools.Record().find("open [") != std::string::npos; }));
    // The user's installation does not go through the helper.
    EXPECT_EQ(mUpdate.mTools.HelperRequests().size(), helperRequestsBefore);
}

TEST_F(UpdaterWindowTest, AnUnhandledStatusIsReportedAndChangesNothing)
{
    mUpdate.ServeUpdate();
    Start();
    // The tick that takes the finished download over launches the installation: "installer
    // start" until the next tick.
    ASSERT_TRUE(TickUntil([&] { return Status() != UpdateManager::kDownloadInProgress; }));
    ASSERT_EQ(Status(), UpdateManager::kInstallerStart);
    const juce::String message = mWindow->GetPanel().GetMessage();
    testing::internal::CaptureStdout();
    Notify();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Update status not handled: 7");
    EXPECT_EQ(mWindow->GetPanel().GetMessage(), message);
    EXPECT_EQ(Status(), UpdateManager::kInstallerStart);
    EXPECT_FALSE(QuitRequested());
}

}  // namespace
}  // namespace Norvane::Updater
