/*
 * Gives progress bars a light-blue default fill and draws them flat, with any text centred over
 * the bar.
 */
#include "UpdaterLookAndFeel.h"

namespace Norvane::Updater
{

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    setColour(juce::ProgressBar::foregroundColourId, juce::Colour(kProgressFill));
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width,
                                         int height, double progress,
                                         const juce::String& textToShow)
{
    // Looked up on the bar, so that a colour set on the bar itself wins over this look's.
    const juce::Colour background = bar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour fill = bar.findColour(juce::ProgressBar::foregroundColourId);

    g.setColour(background);
    g.fillRect(0, 0, width, height);
    const double done = juce::jlimit(0.0, 1.0, progress);
    g.setColour(fill);
    // The filled width is truncated, e.g. width 200 at progress 0.333 fills 66 pixels.
    g.fillRect(0, 0, static_cast<int>(width * done), height);

    if (textToShow.isNotEmpty())
    {
        // The text colour contrasts with both colours, so it stays legible over the filled and the
        // empty part.
        g.setColour(juce::Colour::contrasting(background, fill));
        // The font is 60% of the bar's height, e.g. 12 for a 20-pixel bar.
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

}  // namespace Norvane::Updater
