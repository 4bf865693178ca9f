/*
 * Lays out a label, a progress bar and two buttons, and forwards button presses to the two actions
 * handed in at construction. The bar watches mProgress by reference, so SetProgress only stores a
 * value and the bar reads it itself. The buttons start hidden and trade places with the bar
 * through ShowManualInstall.
 */
#include "UpdaterPanel.h"

#include <utility>

namespace Norvane::Updater
{

UpdaterPanel::UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                           std::function<void()> onQuit)
    : juce::Component(name),
      mMessage("message", {}),
      mProgressBar(mProgress),
      mLaunchInstallerButton("Launch Installer"),
      mQuitButton("Quit"),
      mOnLaunchInstaller(std::move(onLaunchInstaller)),
      mOnQuit(std::move(onQuit))
{
    mMessage.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(mMessage);
    addAndMakeVisible(mProgressBar);
    addChildComponent(mLaunchInstallerButton);
    addChildComponent(mQuitButton);
    mLaunchInstallerButton.addListener(this);
    mQuitButton.addListener(this);
}

UpdaterPanel::~UpdaterPanel()
{
    mLaunchInstallerButton.removeListener(this);
    mQuitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const juce::String& text)
{
    mMessage.setText(text, juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double value)
{
    mProgress = value;
}

void UpdaterPanel::ShowManualInstall(bool show)
{
    mProgressBar.setVisible(!show);
    mLaunchInstallerButton.setVisible(show);
    mQuitButton.setVisible(show);
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // Capped at sProgressBarHeight: a 100-pixel panel gives min(50, 30) = 30, a 40-pixel one gives
    // 20.
    const int barHeight = h / 2 <= sProgressBarHeight ? h / 2 : sProgressBarHeight;
    // The bottom edges of the bar and the buttons sit at three quarters of the height (75 for
    // 100). The buttons are centred at a quarter and three quarters of the width.
    const int band = (3 * h) / 4;
    mMessage.setBounds(0, 0, w, h / 2);
    mProgressBar.setBounds(10, band - barHeight, w - 20, barHeight);
    mLaunchInstallerButton.setBounds(w / 4 - kButtonWidth / 2, band - kButtonHeight, kButtonWidth,
                                     kButtonHeight);
    mQuitButton.setBounds((3 * w) / 4 - kButtonWidth / 2, band - kButtonHeight, kButtonWidth,
                          kButtonHeight);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    // Pressing a button whose action is empty does nothing.
    if (button == &mLaunchInstallerButton && mOnLaunchInstaller)
    {
        mOnLaunchInstaller();
    }
    else if (button == &mQuitButton && mOnQuit)
    {
        mOnQuit();
    }
}

}  // namespace Norvane::Updater
