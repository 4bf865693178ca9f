/*
 * Drives one product's update on the message thread. Init registers the product, checks its status
 * and starts the download, then shows the panel and starts the timer. Each pass checks for a stop
 * signal, advances the manager and updates the bar; a pass comes from a tick or from a pump posted
 * by the wake handler or the installation's launch. notify is called back from inside those
 * manager calls and moves the flow from download to silent installation to completion. Failures
 * and completion set mQuitRequested, and the pass acts on it at its end.
 */
#include "UpdaterWindow.h"

#include "StopSignals.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "basictools/logger/CLog.h"

namespace Norvane::Updater
{

namespace
{

// Taken as the program is loaded: the start from which the first visible progress is timed.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

using UpdateManager::ProductChangedEvent;
using UpdateManager::UpdateStatus;

const juce::Colour kBackground(0xFFD3D3D3);
const char* const kDownloading = "Downloading latest version...";
const char* const kInstalling = "Install in progress...";
const char* const kUpdateFailed = "Update failed.";
const char* const kInstallFailed = "Install failed.";

std::string ServerOrProduction(const std::string& server)
{
    // An empty server falls back to the production constant; any other value is passed through as
    // given.
    return server.empty() ? UpdateManager::kProdServer : server;
}

}  // namespace

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server)
    : juce::DocumentWindow("Auto Update", kBackground, juce::DocumentWindow::closeButton, true),
      mPanel(
          "main", [this] { LaunchManualInstall(); }, [this] { closeButtonPressed(); }),
      mUpdateManager("", ServerOrProduction(server), UpdateManager::UpdateManager::kNativePlatform),
      mProductKey(sku, UpdateManager::ProductType::kSoft)
{
}

UpdaterWindow::~UpdaterWindow()
{
    // No worker may post a pump once this returns; one already posted is dropped.
    mUpdateManager.SetWakeHandler({});
    // The wake handler is detached first, so no new post can arrive between cancelling the pending
    // one and stopping the timer.
    cancelPendingUpdate();
    stopTimer();
    mUpdateManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    // The panel is a member: it must stop being the content before it goes away.
    clearContentComponent();
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::Init()
{
    mPanel.setBounds(0, 0, 300, 100);
    // Reset so that the pause budget starts from zero.
    mPauseRetries = 0;
    mUpdateManager.AddProduct(mProductKey, "0.0");
    mUpdateManager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));

    UpdateStatus status = UpdateManager::kUnknown;
    const bool known = ReadStatus(status);
    // Checked after registering and before the download starts, so a signal received during
    // start-up ends the run before any transfer.
    if (const int signal = StopSignals::Received())
    {
        StopOnSignal(signal);
        return;
    }
    if (!known || status == UpdateManager::kUnknown || status == UpdateManager::kError)
    {
        const std::string reason = mUpdateManager.GetFailureReason(mProductKey);
        QuitWithFailure(reason.empty() ? "cannot update " + mProductKey.first : reason);
        return;
    }
    if (status == UpdateManager::kOsNotSupported)
    {
        QuitWithFailure("the latest release of " + mProductKey.first +
                        " does not support this system");
        return;
    }
    // Each check above quits with status 1 before the window is shown or the timer started, so no
    // pass ever runs for such a product.
    if (!mUpdateManager.LaunchDownload(mProductKey, true))
    {
        QuitWithFailure("cannot start the download into " + mUpdateManager.GetDownloadDirectory());
        return;
    }
    mPanel.SetMessage(kDownloading);

    setUsingNativeTitleBar(true);
    // Non-owned because the panel is a member. The window takes the panel's 300x100 size, which
    // centreWithSize then reuses.
    setContentNonOwned(&mPanel, true);
    // Centred once the content has given the window its size, so that all of it is on screen.
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
    toFront(true);
    setAlwaysOnTop(true);
    // The timer starts before the wake handler is set, because handleAsyncUpdate runs a pass only
    // while the timer runs.
    startTimer(kTimerPeriodMs);
    // Posting is all the handler does (safe from any thread; a pending post absorbs the next).
    mUpdateManager.SetWakeHandler([this] { triggerAsyncUpdate(); });
}

void UpdaterWindow::QuitWithFailure(const std::string& reason)
{
    std::cerr << "updater: " << reason << std::endl;
    // Not exit(1) here: the product's download worker already runs, and exit would destroy
    // the log engine and other statics under it. The application shuts down in order instead
    // (the manager joins its threads) and the process then ends with status 1.
    if (juce::JUCEApplicationBase* application = juce::JUCEApplicationBase::getInstance())
    {
        application->setApplicationReturnValue(1);
    }
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::StopOnSignal(int signal)
{
    // Received keeps returning the last signal, so a repeated call must not stop the download or
    // report a second time.
    if (mStoppedBySignal)
    {
        return;
    }
    mStoppedBySignal = true;
    // Stopping the timer also makes any posted pump a no-op, since handleAsyncUpdate runs only
    // while the timer runs.
    stopTimer();
    mUpdateManager.StopDownload(mProductKey, true);
    std::cerr << "updater: stopped by " << StopSignals::Name(signal)
              << "; a partial download is kept for the next run" << std::endl;
    if (juce::JUCEApplicationBase* application = juce::JUCEApplicationBase::getInstance())
    {
        // SIGTERM (15), for example, gives status 143.
        application->setApplicationReturnValue(StopSignals::ExitStatus(signal));
    }
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::Terminate()
{
    // The same detaching steps as the destructor, in the same order, but the panel stays the
    // content.
    mUpdateManager.SetWakeHandler({});
    cancelPendingUpdate();
    stopTimer();
    mUpdateManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
}

void UpdaterWindow::notify(const ProductChangedEvent&)
{
    UpdateStatus status = UpdateManager::kUnknown;
    // A notification for a product the manager no longer has is treated like a failed update.
    if (!ReadStatus(status))
    {
        ProductMissing();
        return;
    }
    switch (status)
    {
        case UpdateManager::kUpdateNeeded:
        case UpdateManager::kDownloadInProgress:
            mPauseRetries = 0;
            mPanel.SetMessage(kDownloading);
            mPanel.SetProgress(DownloadProgress());
            break;
        case UpdateManager::kDownloadPaused:
            // Post-increment: pauses one to five resume the download, and the sixth fails, with
            // mPauseRetries then 6 as printed. Any download progress in between resets the count.
            if (mPauseRetries++ >= kMaxPauseRetries)
            {
                mPanel.SetProgress(0.0);
                mPanel.SetMessage(kUpdateFailed);
                // Reported once; further pauses before the quit takes effect fall into this branch
                // again.
                if (!mQuitRequested)
                {
                    std::cerr << "updater: the download was cut " << mPauseRetries
                              << " times in a row; the partial file is kept for the next run"
                              << std::endl;
                }
                mQuitRequested = true;
            }
            else
            {
                // Each resume is followed by kResumeSleepMs of sleep on the message thread, so the
                // window does not repaint during that time.
                mUpdateManager.LaunchDownload(mProductKey, false);
                // Gives a server that dropped the connection a moment before the next attempt.
                std::this_thread::sleep_for(std::chrono::milliseconds(kResumeSleepMs));
            }
            break;
        case UpdateManager::kDownloadError:
        case UpdateManager::kError:
            ShowError(true);
            break;
        case UpdateManager::kInstallerAvailable:
            // Repeated "installer available" notifications launch the installation once only, even
            // when that launch fails.
            if (!mInstallLaunched)
            {
                mInstallLaunched = true;
                // The installation starts at the next pass, which need not wait for a tick.
                if (mUpdateManager.LaunchInstall(mProductKey, true))
                {
                    triggerAsyncUpdate();
                }
                mPanel.SetMessage(kInstalling);
                // A negative value shows an indeterminate bar until the installer reports a
                // fraction.
                mPanel.SetProgress(-1.0);
            }
            break;
        case UpdateManager::kInstallInProgress:
        {
            mPanel.SetMessage(kInstalling);
            const double progress = InstallProgress();
            // A negative install progress leaves the bar as it was.
            if (progress >= 0.0)
            {
                mPanel.SetProgress(progress);
            }
            break;
        }
        case UpdateManager::kInstallComplete:
            // Taken first, so the relaunch time measured in Main starts at completion.
            mCompletedAt = std::chrono::steady_clock::now();
            mUpdateManager.CancelDownload(mProductKey);
            mShouldRelaunch = true;
            mQuitRequested = true;
            // Quit is requested at once. mQuitRequested makes any later pass before the loop ends
            // request it again.
            closeButtonPressed();
            break;
        default:
            std::cout << "Update status not handled: " << static_cast<int>(status) << std::flush;
            break;
    }
}

void UpdaterWindow::timerCallback()
{
    // The signal is handled before the manager is pumped, so no new step starts after a stop was
    // requested.
    if (const int signal = StopSignals::Received())
    {
        StopOnSignal(signal);
        return;
    }
    // Both calls may run notify synchronously, so the status read below already reflects what they
    // did.
    mUpdateManager.ProcessState();
    mUpdateManager.ProcessCompletedInstallers();

    UpdateStatus status = UpdateManager::kUnknown;
    if (!ReadStatus(status))
    {
        ProductMissing();
    }
    else if (status == UpdateManager::kDownloadInProgress)
    {
        const double progress = DownloadProgress();
        // Logged once, at the first pass that sees a positive fraction. It is timed from program
        // load, not from Init.
        if (progress > 0.0 && !mFirstProgressShown)
        {
            mFirstProgressShown = true;
            CSingleton<CLog>::getInstance()->buildLog(
                "timing", ELogLevel::kNotice, "First progress : ",
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - kProcessStart)
                    .count(),
                " ms");
        }
        mPanel.SetProgress(progress);
    }
    else if (status == UpdateManager::kDownloadError || status == UpdateManager::kError)
    {
        // From the timer, ShowError leaves the bar and the message to the notification path.
        ShowError(false);
    }
    else if (status == UpdateManager::kInstallInProgress)
    {
        const double progress = InstallProgress();
        if (progress >= 0.0)
        {
            mPanel.SetProgress(progress);
        }
    }

    // Checked last, so a quit requested by notify during this pass, nested calls included, takes
    // effect in the same tick.
    if (mQuitRequested)
    {
        closeButtonPressed();
    }
}

void UpdaterWindow::handleAsyncUpdate()
{
    // A post that arrives before Init started the timer, or after StopOnSignal or Terminate
    // stopped it, does nothing.
    if (isTimerRunning())
    {
        timerCallback();
    }
}

void UpdaterWindow::LaunchManualInstall()
{
    mUpdateManager.Update(mProductKey);
    if (mUpdateManager.LaunchInstall(mProductKey, false))
    {
        setAlwaysOnTop(false);
    }
}

bool UpdaterWindow::ReadStatus(UpdateStatus& status) const
{
    try
    {
        status = mUpdateManager.GetProduct(mProductKey).mInstaller.GetStatus();
        return true;
    }
    catch (const std::out_of_range&)
    {
        return false;
    }
}

double UpdaterWindow::DownloadProgress() const
{
    const auto& downloader = mUpdateManager.GetProduct(mProductKey).mDownloader;
    // With no downloader, progress reads as 0.
    return downloader ? downloader->mProgress.load() : 0.0;
}

double UpdaterWindow::InstallProgress() const
{
    return mUpdateManager.GetProduct(mProductKey).mInstaller.GetProgress();
}

void UpdaterWindow::ProductMissing()
{
    std::cout << "Error: Product " << mProductKey.first << " not found" << std::flush;
    mPanel.SetMessage(kUpdateFailed);
    mQuitRequested = true;
}

void UpdaterWindow::ShowError(bool fromNotification)
{
    if (fromNotification)
    {
        mPanel.SetProgress(0.0);
    }
    // Once the silent installation has been launched, a failure keeps the window open with the
    // manual-install buttons instead of quitting.
    if (mInstallLaunched)
    {
        mPanel.SetMessage(kInstallFailed);
        mPanel.ShowManualInstall(true);
    }
    else
    {
        if (fromNotification)
        {
            mPanel.SetMessage(kUpdateFailed);
        }
        const auto& downloader = mUpdateManager.GetProduct(mProductKey).mDownloader;
        // The downloader's reason is written once, and only when the downloader reports a failed
        // download with a non-empty reason.
        if (!mFailureReported && downloader &&
            downloader->mStatus.load() == UpdateManager::DownloaderBackgrounder::kDownloadFailed &&
            !downloader->mFailure.empty())
        {
            mFailureReported = true;
            std::cerr << "updater: " << downloader->mFailure << std::endl;
        }
        mQuitRequested = true;
    }
}

}  // namespace Norvane::Updater
