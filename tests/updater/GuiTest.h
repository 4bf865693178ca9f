#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace Norvane::Testing
{

// Base of the application's tests: the toolkit set up for the test's lifetime, and a bounded
// way to run its message loop. The tests need an X display (scripts/test starts Xvfb); without
// DISPLAY they fail instead of silently testing nothing.
class GuiTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display != nullptr && *display != '\0')
            << "DISPLAY is not set: run the tests through scripts/test or under Xvfb";
    }

    // Runs the message loop until done() holds or timeout passes; the last value of done().
    static bool RunUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return done();
            }
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        }
        return true;
    }

private:
    // JUCE sets up Xlib's thread support and its own X error handlers (which ignore the errors
    // that a display without a window manager gives, as Xvfb is) only in a standalone
    // application. The updater is one; the test process is marked as one too. The factory is
    // never called: the tests do not run JUCE's application main.
    static bool MarkAsStandaloneApp()
    {
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase*
        { return nullptr; };
        return true;
    }

    bool mStandalone = MarkAsStandaloneApp();

protected:
    juce::ScopedJuceInitialiser_GUI mJuce;
};

}  // namespace Norvane::Testing
