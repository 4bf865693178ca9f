/*
 * Checks UpdaterPanel's four children through their toolkit types alone: how many there are and
 * their starting state, the rectangles that resizing gives them, the swap between the progress bar
 * and the two buttons, the routing of button presses to the two actions passed to the constructor,
 * and how the bar draws the progress set. FindChildren finds the children again after each step.
 * Clicks and bar refreshes arrive through the message loop, so those tests pump it with GuiTest's
 * RunUntil before they check anything.
 */
#include "updatemanager/src/updater/UpdaterPanel.h"

#include <gtest/gtest.h>

#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"
#include "updater/GuiTest.h"

namespace Norvane::Updater
{
namespace
{

using Testing::GuiTest;

// The panel's children, found by type and text rather than by position.
struct Children
{
    juce::Label* mMessage = nullptr;
    juce::ProgressBar* mBar = nullptr;
    juce::TextButton* mLaunch = nullptr;
    juce::TextButton* mQuit = nullptr;
};

// Each child is tested as a Label, then a ProgressBar, then a TextButton. A later child of the
// same kind replaces an earlier one. Any button whose text is not "Quit" counts as the launch
// button, and a kind that is never found stays null.
Children FindChildren(juce::Component& panel)
{
    Children found;
    for (juce::Component* child : panel.getChildren())
    {
        if (auto* label = dynamic_cast<juce::Label*>(child))
        {
            found.mMessage = label;
        }
        else if (auto* bar = dynamic_cast<juce::ProgressBar*>(child))
        {
            found.mBar = bar;
        }
        else if (auto* button = dynamic_cast<juce::TextButton*>(child))
        {
            (button->getButtonText() == "Quit" ? found.mQuit : found.mLaunch) = button;
        }
    }
    return found;
}

using UpdaterPanelTest = GuiTest;

TEST_F(UpdaterPanelTest, StartsWithAnEmptyMessageAndTheBarAlone)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    const Children c = FindChildren(panel);
    // Exactly four children and four non-null fields together mean one child of each kind, so the
    // last-one-wins matching cannot hide a duplicate.
    ASSERT_EQ(panel.getNumChildComponents(), 4);
    ASSERT_TRUE(c.mMessage && c.mBar && c.mLaunch && c.mQuit);
    EXPECT_EQ(panel.getName(), "main");
    EXPECT_EQ(c.mMessage->getName(), "message");
    EXPECT_TRUE(c.mMessage->getText().isEmpty());
    EXPECT_EQ(c.mMessage->getJustificationType(), juce::Justification::centred);
    EXPECT_TRUE(c.mMessage->isVisible());
    EXPECT_TRUE(c.mBar->isVisible());
    EXPECT_EQ(c.mLaunch->getButtonText(), "Launch Installer");
    EXPECT_FALSE(c.mLaunch->isVisible());
    EXPECT_FALSE(c.mQuit->isVisible());
}

TEST_F(UpdaterPanelTest, ResizedLaysTheChildrenOut)
{
    struct Case
    {
        int mWidth, mHeight;
        juce::Rectangle<int> mMessage, mBar, mLaunch, mQuit;
    };
    // In every case the message spans the full width and the top half, truncated (77 gives 38).
    // The bar starts at x 10 and is 20 narrower than the panel (201 gives 181).
    const Case cases[] = {
        // The window's panel.
        {300, 100, {0, 0, 300, 50}, {10, 45, 280, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
        // Low: the bar is half the height.
        {300, 40, {0, 0, 300, 20}, {10, 10, 280, 20}, {20, 6, 110, 24}, {170, 6, 110, 24}},
        // Odd sizes: every division truncates; a narrow panel puts a button partly outside.
        {201, 77, {0, 0, 201, 38}, {10, 27, 181, 30}, {-5, 33, 110, 24}, {95, 33, 110, 24}},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.mWidth << "x" << k.mHeight);
        UpdaterPanel panel("main", nullptr, nullptr);
        // The size changes from zero, so the toolkit calls resized() here and the children have
        // their bounds before they are read.
        panel.setBounds(0, 0, k.mWidth, k.mHeight);
        const Children c = FindChildren(panel);
        EXPECT_EQ(c.mMessage->getBounds(), k.mMessage);
        EXPECT_EQ(c.mBar->getBounds(), k.mBar);
        EXPECT_EQ(c.mLaunch->getBounds(), k.mLaunch);
        EXPECT_EQ(c.mQuit->getBounds(), k.mQuit);
    }
}

TEST_F(UpdaterPanelTest, ShowManualInstallSwapsTheBarForTheButtonsAndKeepsTheMessage)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.SetMessage("Install failed.");
    panel.ShowManualInstall(true);
    const Children c = FindChildren(panel);
    EXPECT_FALSE(c.mBar->isVisible());
    EXPECT_TRUE(c.mLaunch->isVisible());
    EXPECT_TRUE(c.mQuit->isVisible());
    EXPECT_TRUE(c.mMessage->isVisible());
    EXPECT_EQ(c.mMessage->getText(), "Install failed.");

    panel.ShowManualInstall(false);
    EXPECT_TRUE(c.mBar->isVisible());
    EXPECT_FALSE(c.mLaunch->isVisible());
    EXPECT_FALSE(c.mQuit->isVisible());
}

TEST_F(UpdaterPanelTest, EachButtonRunsItsOwnActionOnce)
{
    int launches = 0;
    int quits = 0;
    UpdaterPanel panel(
        "main", [&] { ++launches; }, [&] { ++quits; });
    panel.ShowManualInstall(true);
    const Children c = FindChildren(panel);

    c.mQuit->triggerClick();
    // triggerClick only posts the click, so buttonClicked runs while RunUntil pumps the loop.
    ASSERT_TRUE(RunUntil([&] { return quits > 0; }));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(launches, 0);

    c.mLaunch->triggerClick();
    ASSERT_TRUE(RunUntil([&] { return launches > 0; }));
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 1);

    // A button that is not the panel's runs nothing.
    juce::TextButton stranger("Quit");
    // The button carries the text "Quit" but is a different object, so the panel does not match by
    // text.
    panel.buttonClicked(&stranger);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 1);
}

TEST_F(UpdaterPanelTest, EmptyActionsIgnorePresses)
{
    // Both an empty pointer and an empty braced value stand for "no action" here.
    UpdaterPanel panel("main", nullptr, {});
    panel.ShowManualInstall(true);
    const Children c = FindChildren(panel);
    c.mQuit->triggerClick();
    c.mLaunch->triggerClick();
    // The clicks are delivered through the message loop; nothing may happen when they arrive.
    RunUntil([] { return false; }, std::chrono::milliseconds(100));
    panel.buttonClicked(c.mQuit);
    panel.buttonClicked(c.mLaunch);
    EXPECT_FALSE(c.mBar->isVisible());
}

// The bar follows SetProgress on its own refresh: a full bar at once for 1.5, half the width
// once it has moved up to 0.5.
TEST_F(UpdaterPanelTest, TheBarShowsTheProgressSet)
{
    UpdaterLookAndFeel lookAndFeel;
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.setLookAndFeel(&lookAndFeel);
    panel.setBounds(0, 0, 300, 100);
    // The panel's look-and-feel reaches the bar, so the bar's fill should be this colour.
    const juce::Colour fill(UpdaterLookAndFeel::kProgressFill);
    // The bar is (10, 45, 280, 30); sample its top row, clear of the centred text.
    const auto pixel = [&](int x)
    { return panel.createComponentSnapshot(panel.getLocalBounds()).getPixelAt(10 + x, 46); };

    panel.SetProgress(1.5);
    // 1.5 is limited to 1, so the last of the 280 columns, column 279, is filled too.
    EXPECT_TRUE(RunUntil([&] { return pixel(279) == fill; }));
    EXPECT_EQ(pixel(0), fill);

    panel.SetProgress(0.5);
    // Half of 280 fills columns 0 to 139. Column 140, at the edge, is not checked.
    EXPECT_TRUE(RunUntil([&] { return pixel(139) == fill && pixel(141) != fill; }));

    // -1 is limited to 0, which leaves even the first column unfilled.
    panel.SetProgress(-1);
    EXPECT_TRUE(RunUntil([&] { return pixel(0) != fill; }));
    EXPECT_NE(pixel(279), fill);
    panel.setLookAndFeel(nullptr);
}

}  // namespace
}  // namespace Norvane::Updater
