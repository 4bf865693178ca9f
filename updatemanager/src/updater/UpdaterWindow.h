#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>

#include <string>

#include "basictools/eventsystem.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/UpdateManagerEvent.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/updater/UpdaterPanel.h"

namespace Norvane::Updater
{

// The "Auto Update" window: owns the update manager with the one product named on the command
// line, pumps it from a 50 ms timer and shows its progress in the panel. It starts the download
// in Init, launches the silent installation once the installer is available, offers the manual
// installation when that fails, and quits, asking for the product's relaunch, once the
// installation is complete.
//
// Everything runs on the message thread: the timer, the button actions and the manager's
// notifications, which arrive synchronously from inside the window's own calls into the
// manager (so notify may run nested inside timerCallback, Init or LaunchManualInstall). Between
// two ticks, the end of a download job or of an installation (signalled from the worker
// threads), and the launch of the installation, bring the next pump forward: the same pass as
// a tick, posted to the message thread, so that no step waits out the rest of a period.
class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer,
                      private juce::AsyncUpdater
{
public:
    static constexpr int kTimerPeriodMs = 50;
    // Consecutive "download paused" notifications that are resumed; the next one fails.
    static constexpr int kMaxPauseRetries = 5;
    // How long the message thread waits after resuming a paused download.
    static constexpr int kResumeSleepMs = 200;

    // server: host or host:port of the resources server; empty for the production server.
    UpdaterWindow(const std::string& sku, const std::string& server);
    ~UpdaterWindow() override;

    // Asks the application to quit; the message loop ends and the application shuts down.
    void closeButtonPressed() override;

    // Registers the product, starts its download and shows the window with the timer running.
    // When the product is unknown, cannot be updated on this OS, is in error, or its download
    // cannot be launched, shows nothing and quits the application with status 1 instead.
    virtual void Init();
    // Stops the timer and the notifications.
    virtual void Terminate();

    void notify(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;
    // The pump brought forward: a tick's pass while the timer runs, nothing otherwise.
    void handleAsyncUpdate() override;

    // The "Launch Installer" action: refreshes the product and opens its installer for the
    // user; on success the window stops staying on top so that the installer can come first.
    void LaunchManualInstall();

    // Set only when the product reached "install complete".
    bool ShouldRelaunch() const { return mShouldRelaunch; }
    // When the window saw the installation complete; meaningful once ShouldRelaunch holds.
    std::chrono::steady_clock::time_point CompletedAt() const { return mCompletedAt; }
    // For observers (the tests): what the window shows and the engine it drives.
    const UpdaterPanel& GetPanel() const { return mPanel; }
    const UpdateManager::UpdateManager& GetUpdateManager() const { return mUpdateManager; }

private:
    // Says why on standard error, sets the application's exit status to 1 and asks it to quit.
    void QuitWithFailure(const std::string& reason);
    // After SIGINT or SIGTERM: stops the download where it is (the partial file stays for the
    // next run), sets the exit status a shell expects (128 + the signal) and asks to quit. The
    // manager's destructor then waits for a running installation, which unmounts its image.
    void StopOnSignal(int signal);
    // The product's status, or false when the manager has no such product.
    bool ReadStatus(UpdateManager::UpdateStatus& status) const;
    double DownloadProgress() const;
    double InstallProgress() const;
    // Writes the missing-product diagnostic, shows "Update failed." and asks to quit.
    void ProductMissing();
    // "download error" and "error": manual installation after a launched installation, else
    // failure. fromNotification also resets the bar and shows "Update failed.".
    void ShowError(bool fromNotification);

    UpdaterPanel mPanel;
    UpdateManager::UpdateManager mUpdateManager;
    bool mQuitRequested = false;
    bool mStoppedBySignal = false;
    // The download failure has been reported on standard error.
    bool mFailureReported = false;
    const UpdateManager::ProductKey mProductKey;
    bool mShouldRelaunch = false;
    std::chrono::steady_clock::time_point mCompletedAt;
    bool mFirstProgressShown = false;
    bool mInstallLaunched = false;
    int mPauseRetries = 0;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};

}  // namespace Norvane::Updater
