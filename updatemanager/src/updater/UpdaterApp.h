#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>

#include <memory>
#include <string>
#include <vector>

#include "updatemanager/src/updater/InstanceLock.h"
#include "updatemanager/src/updater/UpdaterWindow.h"
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

namespace Norvane::Updater
{

// The application object that JUCE drives: parses the command line, installs the look-and-feel
// and creates the window in initialise, and records in shutdown whether the product is to be
// relaunched. Main is the process entry: it runs the toolkit and afterwards either replaces the
// process by the product or tears the log engine down. Everything runs on the main thread, which
// is the message thread.
class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    // Categories that "--log-level" sets; without it none is logged.
    static const std::vector<std::string> kLogCategories;

    // Set by shutdown from the window's relaunch flag; read by Main after the message loop.
    static bool sShouldRelaunch;
    // When the window saw the installation complete: the start of the relaunch step.
    static std::chrono::steady_clock::time_point sCompletedAt;

    JUCEUpdaterApplication() = default;
    // Deletes the look-and-feel, then the window if it still exists.
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override { return "Updater"; }
    const juce::String getApplicationVersion() override { return "1.1.5.865"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    // Parses the process arguments (not commandLine); prints the usage and exits with status 1
    // when the SKU is missing.
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String&) override {}

    // The process entry: runs the application, then relaunches the product (not returning) or
    // tears the log engine down and returns the application's status: 1 when the window could
    // not start the update, 128 + the signal's number when SIGINT or SIGTERM stopped it, else 0.
    static int Main(int argc, char* argv[]);

private:
    // The process arguments after argument 0, byte for byte; set by Main.
    static std::vector<std::string> sArguments;
    // The tokens after "--" exactly as given: what the product is started with.
    static std::vector<std::string> sRelaunchArguments;

    // Replaces the process by the product; when that fails, says why on standard error and
    // exits with status 1.
    [[noreturn]] static void Relaunch();
    static void PrintUsage();
    [[noreturn]] static void ExitWithUsage();
    // The usage followed by the options, on standard output; exits with status 0.
    [[noreturn]] static void ExitWithHelp();

    // Held from the parse to the process's end (or its replacement by the product).
    InstanceLock mInstanceLock;
    std::unique_ptr<UpdaterWindow> mWindow;
    std::unique_ptr<UpdaterLookAndFeel> mLookAndFeel;
};

}  // namespace Norvane::Updater

namespace Norvane
{

// The toolkit's application factory: a new JUCEUpdaterApplication.
juce::JUCEApplicationBase* juce_CreateApplication();

}  // namespace Norvane
