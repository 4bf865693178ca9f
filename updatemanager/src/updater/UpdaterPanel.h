#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Norvane::Updater
{

// Content of the updater window: a one-line message over a progress bar, and the buttons
// "Launch Installer" and "Quit", hidden until ShowManualInstall(true) puts them in the bar's
// place. Used only on the message thread; the bar reads mProgress from the toolkit's timer there.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    // Highest the progress bar gets; a lower panel gives it half its height.
    static constexpr int sProgressBarHeight = 30;
    static constexpr int kButtonWidth = 110;
    static constexpr int kButtonHeight = 24;

    // Either action may be empty; a press of its button is then ignored.
    UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                 std::function<void()> onQuit);
    ~UpdaterPanel() override;

    // Shows text (the label announces the change asynchronously).
    void SetMessage(const juce::String& text);
    // A fraction done between 0 and 1; a negative value shows no known progress.
    void SetProgress(double value);
    // true: the buttons replace the progress bar; false: the bar alone. The message stays.
    void ShowManualInstall(bool show);

    juce::String GetMessage() const { return mMessage.getText(); }
    double GetProgress() const { return mProgress; }

    void resized() override;
    void buttonClicked(juce::Button* button) override;

private:
    double mProgress = 0.0;
    juce::Label mMessage;
    juce::ProgressBar mProgressBar;
    juce::TextButton mLaunchInstallerButton;
    juce::TextButton mQuitButton;
    std::function<void()> mOnLaunchInstaller;
    std::function<void()> mOnQuit;

    JUCE_DECLARE_NON_COPYABLE(UpdaterPanel)
};

}  // namespace Norvane::Updater
