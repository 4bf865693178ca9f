#include "UpdaterApp.h"

#include <chrono>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "basictools/logger/CLog.h"

namespace Norvane::Updater
{

const std::vector<std::string> JUCEUpdaterApplication::kLogCategories = {
    "update_manager", "download", "install", "web", "description", "timing"};
bool JUCEUpdaterApplication::sShouldRelaunch = false;
std::chrono::steady_clock::time_point JUCEUpdaterApplication::sCompletedAt;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchCommandLine;
std::vector<std::string> JUCEUpdaterApplication::sArguments;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchArguments;

namespace
{

// The level of a level name ("debug" ... "assert"); false for anything else.
bool ParseLogLevel(const std::string& name, ELogLevel& level)
{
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

JUCEUpdaterApplication::~JUCEUpdaterApplication()
{
    mLookAndFeel.reset();
    mWindow.reset();
}

void JUCEUpdaterApplication::initialise(const juce::String&)
{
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
    for (const std::string& token : sArguments)
    {
        switch (state)
        {
            case State::kRelaunch:
                sRelaunchCommandLine.push_back(Quote(token));
                sRelaunchArguments.push_back(token);
                break;
            case State::kExpectSku:
                sku = token;
                state = State::kNormal;
                break;
            case State::kExpectServer:
                server = token;
                state = State::kNormal;
                break;
            case State::kExpectLogLevel:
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
                break;
        }
    }
    if (state == State::kExpectSku || sku.empty())
    {
        ExitWithUsage();
    }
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
        for (const std::string& category : kLogCategories)
        {
            CSingleton<CLog>::getInstance()->SetLevel(category, level);
        }
    }

    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    mWindow = std::make_unique<UpdaterWindow>(sku, server);
    mWindow->Init();
}

void JUCEUpdaterApplication::shutdown()
{
    if (mWindow)
    {
        sShouldRelaunch = mWindow->ShouldRelaunch();
        sCompletedAt = mWindow->CompletedAt();
        mWindow.reset();
    }
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

int JUCEUpdaterApplication::Main(int argc, char* argv[])
{
    sArguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    juce::JUCEApplicationBase::createInstance = &Norvane::juce_CreateApplication;
    // 0, or 1 when the window could not start the update.
    const int status = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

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
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments)
    {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::exit(1);
}

void JUCEUpdaterApplication::ExitWithUsage()
{
    std::cout << "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]"
              << std::endl;
    std::cout << "Example: updater --product-sku myproduct -- \"/Application/Norvane/My "
                 "Product.app\" myarg1 myarg2"
              << std::endl;
    std::exit(1);
}

std::string JUCEUpdaterApplication::Quote(const std::string& token)
{
    if (token.empty())
    {
        return "\"\"";
    }
    std::string quoted = token;
    if (quoted.front() != '"')
    {
        quoted.insert(quoted.begin(), '"');
    }
    if (quoted.back() != '"')
    {
        quoted.push_back('"');
    }
    return quoted;
}

}  // namespace Norvane::Updater

namespace Norvane
{

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Updater::JUCEUpdaterApplication();
}

}  // namespace Norvane
