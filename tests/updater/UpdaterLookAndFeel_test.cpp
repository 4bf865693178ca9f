#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

#include "updater/GuiTest.h"

namespace Norvane::Updater
{
namespace
{

using Testing::GuiTest;

constexpr int kWidth = 200;
constexpr int kHeight = 30;
const juce::Colour kFill(0xFFADD8E6);
const juce::Colour kBackground(0xFFEEEEEE);

class UpdaterLookAndFeelTest : public GuiTest
{
protected:
    // The bar drawn by the look-and-feel into an image of exactly its size.
    juce::Image Draw(double progress, const juce::String& text)
    {
        juce::Image image(juce::Image::ARGB, kWidth, kHeight, true);
        juce::Graphics g(image);
        mLookAndFeel.drawProgressBar(g, mBar, kWidth, kHeight, progress, text);
        return image;
    }

    UpdaterLookAndFeel mLookAndFeel;
    double mValue = 0.0;
    juce::ProgressBar mBar{mValue};
};

TEST_F(UpdaterLookAndFeelTest, SetsOnlyTheBarFill)
{
    EXPECT_EQ(mLookAndFeel.findColour(juce::ProgressBar::foregroundColourId), kFill);
    EXPECT_EQ(mLookAndFeel.findColour(juce::ProgressBar::backgroundColourId), kBackground);
}

// Without text every column is either fill or background: the fill covers width * progress
// (truncated, progress limited to 0..1) and nothing else is drawn.
TEST_F(UpdaterLookAndFeelTest, FillsTheDoneFractionFlat)
{
    mBar.setLookAndFeel(&mLookAndFeel);
    const struct
    {
        double mProgress;
        int mFilledColumns;
    } cases[] = {{0.5, 100}, {1.5, 200}, {1.0, 200}, {-1.0, 0}, {0.0, 0}, {0.333, 66}};
    for (const auto& k : cases)
    {
        SCOPED_TRACE(testing::Message() << "progress " << k.mProgress);
        const juce::Image image = Draw(k.mProgress, {});
        int mismatches = 0;
        for (int y = 0; y < kHeight; ++y)
        {
            for (int x = 0; x < kWidth; ++x)
            {
                mismatches +=
                    image.getPixelAt(x, y) != (x < k.mFilledColumns ? kFill : kBackground);
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
    mBar.setLookAndFeel(nullptr);
}

TEST_F(UpdaterLookAndFeelTest, CentresTheTextInAContrastingColour)
{
    mBar.setLookAndFeel(&mLookAndFeel);
    const juce::Image image = Draw(0.5, "50%");
    const juce::Colour text = juce::Colour::contrasting(kBackground, kFill);

    // Bounding box of the pixels that are neither fill nor background, and the darkest pixel.
    juce::Rectangle<int> box;
    juce::Colour darkest = kBackground;
    for (int y = 0; y < kHeight; ++y)
    {
        for (int x = 0; x < kWidth; ++x)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            if (c != kFill && c != kBackground)
            {
                box = box.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1) : box.getUnion({x, y, 1, 1});
            }
            if (c.getPerceivedBrightness() < darkest.getPerceivedBrightness())
            {
                darkest = c;
            }
        }
    }
    ASSERT_FALSE(box.isEmpty()) << "no text drawn";
    EXPECT_EQ(darkest, text);
    EXPECT_NEAR(box.getCentreX(), kWidth / 2, 2);
    EXPECT_NEAR(box.getCentreY(), kHeight / 2, 3);
    // A font 0.6 of the bar's height (18 pixels here) gives digits about 13 pixels high; the
    // toolkit's default font of 15 would give about 11.
    EXPECT_GE(box.getHeight(), kHeight * 4 / 10);
    EXPECT_LE(box.getHeight(), kHeight * 6 / 10);
    // Left and right of the text the halves keep their colours.
    EXPECT_EQ(image.getPixelAt(2, kHeight / 2), kFill);
    EXPECT_EQ(image.getPixelAt(kWidth - 3, kHeight / 2), kBackground);
    mBar.setLookAndFeel(nullptr);
}

TEST_F(UpdaterLookAndFeelTest, ColoursSetOnTheBarWin)
{
    mBar.setLookAndFeel(&mLookAndFeel);
    mBar.setColour(juce::ProgressBar::foregroundColourId, juce::Colours::red);
    mBar.setColour(juce::ProgressBar::backgroundColourId, juce::Colours::white);
    const juce::Image image = Draw(0.5, {});
    EXPECT_EQ(image.getPixelAt(0, 0), juce::Colour(juce::Colours::red));
    EXPECT_EQ(image.getPixelAt(kWidth - 1, kHeight - 1), juce::Colour(juce::Colours::white));
    mBar.setLookAndFeel(nullptr);
}

}  // namespace
}  // namespace Norvane::Updater
