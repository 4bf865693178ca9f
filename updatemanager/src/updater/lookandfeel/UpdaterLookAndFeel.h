#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Norvane::Updater
{

// The application's look: the toolkit's version-3 look with a flat light-blue progress bar whose
// text is centred over it.
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    static constexpr juce::uint32 kProgressFill = 0xFFADD8E6;

    UpdaterLookAndFeel();

    // Background over the whole area, the fill over the done fraction (progress limited to 0..1,
    // so a negative progress draws an empty bar), then the text, if any, in a colour that
    // contrasts with both.
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                         double progress, const juce::String& textToShow) override;
};

}  // namespace Norvane::Updater
