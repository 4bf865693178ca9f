/*
 * Turns the process arguments into a product SKU, an optional server, an optional log level and
 * the product's relaunch command. It then takes the per-product instance lock and builds the
 * look-and-feel and the window that runs the update. Main stores the arguments in sArguments
 * before the toolkit calls initialise. shutdown copies the window's relaunch flag and completion
 * time into statics before destroying the window, so Main can still read them after the message
 * loop has ended. Main then either replaces the process by the product with execv or flushes the
 * log engine and returns the status.
 */
#include "UpdaterApp.h"

#include <chrono>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "basictools/logger/CLog.h"
#include "updatemanager/src/updater/StopSignals.h"

namespace Norvane::Updater
{

// The six categories --log-level sets together; each gets the same level.
const std::vector<std::string> JUCEUpdaterApplication::kLogCategories = {
    "update_manager", "download", "install", "web", "description", "timing"};
// Written by shutdown and read by Main once the toolkit's main has returned; both run on the main
// thread, in that order.
bool JUCEUpdaterApplication::sShouldRelaunch = false;
std::chrono::steady_clock::time_point JUCEUpdaterApplication::sCompletedAt;
// Filled by Main before the toolkit starts, because initialise ignores the command-line string it
// is handed and reads these tokens instead.
std::vector<std::string> JUCEUpdaterApplication::sArguments;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchArguments;

namespace
{

// The level of a level name ("debug" ... "assert"); false for anything else.
bool ParseLogLevel(const std::string& name, ELogLevel& level)
{
    // A level is found by its index in DicoLog, so that table and ELogLevel must list the levels
    // in the same order for the cast below to give the named level.
    for (int i = 0; i < kLogLevelCount; ++i)
    {
        if (name == DicoLog[i])
        {
            level = static_cast<ELogLevel>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

// shutdown normally destroys the window already; these resets only fix the order when it still
// exists, and the instance lock is released afterwards by its own member destructor.
JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    mLookAndFeel.reset();
    mWindow.reset();
}

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    // A small state machine over the tokens. An option that takes a value moves to an Expect
    // state, and the next token becomes that value whatever it looks like. "--" moves to
    // kRelaunch, after which every token, even "--help", belongs to the product's command line.
    enum class State
    {
        kNormal,
        kExpectSku,
        kExpectServer,
        kExpectLogLevel,
        kRelaunch
    };
    State state = State::kNormal;
    std::string sku;
    std::string server;
    std::string logLevel;
    bool logLevelGiven = false;
    bool help = false;
    bool version = false;
    for (const std::string& token : sArguments)
    {
        switch (state)
        {
            case State::kRelaunch:
                sRelaunchArguments.push_back(token);
                break;
            case State::kExpectSku:
                // Taken verbatim: "--product-sku --server" makes "--server" the SKU and leaves the
                // state at kNormal.
                sku = token;
                state = State::kNormal;
                break;
            case State::kExpectServer:
                server = token;
                state = State::kNormal;
                break;
            case State::kExpectLogLevel:
                // Unlike the SKU and server, a level of "--" is refused, since taking it would
                // swallow the separator and send the relaunch command to the parser as options.
                if (token == "--")
                {
                    std::cerr << "updater: --log-level needs a level before \"--\"" << std::endl;
                    ExitWithUsage();
                }
                logLevel = token;
                logLevelGiven = true;
                state = State::kNormal;
                break;
            case State::kNormal:
                if (token == "--product-sku")
                {
                    state = State::kExpectSku;
                }
                else if (token == "--server")
                {
                    state = State::kExpectServer;
                }
                else if (token == "--log-level")
                {
                    state = State::kExpectLogLevel;
                }
                else if (token == "--")
                {
                    state = State::kRelaunch;
                }
                else if (token == "--help")
                {
                    help = true;
                }
                else if (token == "--version")
                {
                    version = true;
                }
                else
                {
                    // Ignored, as any unknown word before "--", but said: a mistyped option
                    // ("--sever") would otherwise send the request somewhere unexpected.
                    std::cerr << "updater: ignoring "
                              << (token.rfind('-', 0) == 0 ? "unknown option \"" : "\"")
                              << token.substr(0, 200) << "\"" << std::endl;
                }
                break;
        }
    }
    // Help and version act only after the whole line is read and before the SKU check, so "updater
    // --help" works without a SKU, and --help wins when both are given.
    if (help)
    {
        ExitWithHelp();
    }
    if (version)
    {
        std::cout << getApplicationName() << " " << getApplicationVersion() << std::endl;
        std::exit(0);
    }
    // A trailing "--product-sku" with no value leaves the state at kExpectSku. A trailing
    // "--server" alone is accepted with an empty server, which the window turns into the
    // production server.
    if (state == State::kExpectSku || sku.empty())
    {
        ExitWithUsage();
    }
    // Checking the state as well catches a trailing "--log-level" with no value, so it is rejected
    // instead of ignored.
    if (logLevelGiven || state == State::kExpectLogLevel)
    {
        ELogLevel level = ELogLevel::kDebug;
        if (!ParseLogLevel(logLevel, level))
        {
            std::cerr << "Unknown log level \"" << logLevel
                      << "\": use debug, info, notice, warning, error, except or assert"
                      << std::endl;
            ExitWithUsage();
        }
        // Levels are set only here; without --log-level no category is enabled and no start time
        // is logged.
        CLog* log = CSingleton<CLog>::getInstance();
        for (const std::string& category : kLogCategories)
        {
            log->SetLevel(category, level);
        }
        log->LogStartTime("update_manager");
    }

    // Without a runtime folder of the user's, the lock lives in the user's cache folder: the
    // download folder holds only downloads and their confirm files.
    std::string lockFolder;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // XDG_CACHE_HOME counts only when it is an absolute path. When neither variable is usable,
    // lockFolder stays empty and TryLock gets no fallback folder.
    if (cache != nullptr && *cache == '/')
    {
        lockFolder = std::string(cache) + "/norvane-updater";
    }
    else if (home != nullptr)
    {
        lockFolder = std::string(home) + "/.cache/norvane-updater";
    }
    std::string reason;
    // The lock is taken before the signal handlers and the window. A refused lock therefore quits
    // with status 1 before any download starts, and mWindow stays null.
    if (!mInstanceLock.TryLock(sku, lockFolder, reason))
    {
        // A second run would download into the same file and install the product again.
        std::cerr << "updater: " << reason << std::endl;
        setApplicationReturnValue(1);
        quit();
        return;
    }
    // From here a SIGINT or SIGTERM no longer ends the process at once; the window acts on it at
    // its next pass.
    StopSignals::Install();

    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    // Made the default before the window exists, so the window and its panel are built with it.
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    mWindow = std::make_unique<UpdaterWindow>(sku, server);
    // Init may itself ask to quit with status 1; initialise still returns normally and the message
    // loop then ends.
    mWindow->Init();
}

void JUCEUpdaterApplication::shutdown()
{
    // Null when the lock was refused, in which case the relaunch flag stays false. The flags are
    // copied before the reset because the window holds them.
    if (mWindow)
    {
        sShouldRelaunch = mWindow->ShouldRelaunch();
        sCompletedAt = mWindow->CompletedAt();
        mWindow.reset();
    }
    // Cleared here, while mLookAndFeel still exists, so no component is left pointing at it when
    // the destructor deletes it.
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

int JUCEUpdaterApplication::Main(int argc, char* argv[])
{
    // Argument 0 is dropped. With argc 0 both ends are argv and the list is empty.
    sArguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The toolkit's main creates the application through this factory pointer, so it must be set
    // before the call below.
    juce::JUCEApplicationBase::createInstance = &Norvane::juce_CreateApplication;
    // 0, or 1 when the window could not start the update.
    const int status = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    // A relaunch needs both a completed installation and a command after "--"; otherwise the
    // updater just ends with the status.
    if (sShouldRelaunch && !sRelaunchArguments.empty())
    {
        // The time from the completed installation to the product's start. When it is logged
        // at all, the log engine flushes it as it ends, before the process is replaced.
        CLog* log = CSingleton<CLog>::getInstance();
        if (log->IsLogged("timing", ELogLevel::kNotice))
        {
            log->buildLog("timing", ELogLevel::kNotice, "Relaunch : ",
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - sCompletedAt)
                              .count(),
                          " ms");
            // Destroyed before Relaunch because execv replaces the process, and no destructor
            // would run afterwards to flush the timing line.
            CSingleton<CLog>::destroyInstance();
        }
        Relaunch();
    }
    // The final flush: the log engine's destructor stops its writer thread.
    CSingleton<CLog>::getInstance();
    CSingleton<CLog>::destroyInstance();
    return status;
}

void JUCEUpdaterApplication::Relaunch()
{
    // The product receives the tokens exactly as the caller gave them after "--", argument 0
    // included: the quoted display form would hand it quote characters that nobody typed.
    std::vector<std::string> arguments = sRelaunchArguments;
    // The pointers refer into the local copy, which lives until execv. argv[0] is used as a path
    // with no PATH search, so a bare program name resolves only against the current folder.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments)
    {
        argv.push_back(argument.data());
    }
    // execv needs the argument list ended by a null pointer.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed; errno is saved before the stream output can overwrite it.
    const int error = errno;
    std::cerr << "updater: the product is updated, but \"" << sRelaunchArguments.front()
              << "\" cannot be started: " << std::strerror(error) << std::endl;
    std::exit(1);
}

void JUCEUpdaterApplication::PrintUsage()
{
    std::cout << "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]"
              << std::endl;
    std::cout << "Example: updater --product-sku myproduct -- \"/Application/Norvane/My "
                 "Product.app\" myarg1 myarg2"
              << std::endl;
}

// Status 1 for any unusable command line, as opposed to 0 for --help and --version.
void JUCEUpdaterApplication::ExitWithUsage()
{
    PrintUsage();
    std::exit(1);
}

void JUCEUpdaterApplication::ExitWithHelp()
{
    PrintUsage();
    std::cout << "Options:\n"
                 "  --product-sku SKU       the product to bring up to date (required)\n"
                 "  --server HOST[:PORT]    the resources server instead of the production "
                 "server\n"
                 "  --log-level LEVEL       log every category at LEVEL and above to standard "
                 "output:\n"
                 "                          debug, info, notice, warning, error, except or "
                 "assert\n"
                 "  --help                  this text\n"
                 "  --version               the updater's version\n"
                 "  -- PROGRAM [ARG ...]    the product's command line, started once it is "
                 "updated"
              << std::endl;
    std::exit(0);
}

}  // namespace Norvane::Updater

namespace Norvane
{

// The toolkit calls this through createInstance and takes ownership of the returned object.
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Updater::JUCEUpdaterApplication();
}

}  // namespace Norvane
