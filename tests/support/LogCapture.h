#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "basictools/logger/CLog.h"

namespace Norvane::Testing
{

// Enables log categories at a level and captures standard output until Stop(), which drains
// the log engine first so that every queued line is in the result. Use one at a time, and only
// while no other thread logs when it is created or stopped. Test failures reported while
// capturing land in the capture, so assert after Stop().
class LogCapture
{
public:
    LogCapture(std::initializer_list<const char*> categories, ELogLevel level = ELogLevel::kDebug)
        : mCategories(categories.begin(), categories.end())
    {
        CLog* log = CSingleton<CLog>::getInstance();
        for (const std::string& category : mCategories)
        {
            log->SetLevel(category, level);
        }
        testing::internal::CaptureStdout();
        mCapturing = true;
    }

    ~LogCapture() { Stop(); }

    std::string Stop()
    {
        if (!mCapturing)
        {
            return mOutput;
        }
        CLog* log = CSingleton<CLog>::getInstance();
        log->StopWorkingThread();
        mOutput = testing::internal::GetCapturedStdout();
        mCapturing = false;
        for (const std::string& category : mCategories)
        {
            log->RemoveLevel(category);
        }
        return mOutput;
    }

private:
    std::vector<std::string> mCategories;
    bool mCapturing = false;
    std::string mOutput;
};

}  // namespace Norvane::Testing
