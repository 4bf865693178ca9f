#include "CLog.h"

#include <pthread.h>

#include <cstdio>
#include <iomanip>
#include <iostream>

namespace
{

std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> NowMicros()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

}  // namespace

CLog::CLog()
{
    std::cout.clear();
    std::clearerr(stdout);
    std::fputs("#### Log engine initialization.\n", stdout);
    std::fflush(stdout);
    mStartTime = NowMicros();
    StartWorkingThread();
}

CLog::~CLog()
{
    StopWorkingThread();
    std::fputs("#### Log engine destruction.\n", stdout);
    std::fflush(stdout);
}

std::string CLog::getLogMsg(const char* category, ELogLevel level,
                            const std::ostringstream& messageStream) const
{
    const long long elapsedMs = (NowMicros() - mStartTime).count() / 1000;
    const int levelIndex = static_cast<int>(level);
    std::ostringstream line;
    line << std::left << "[LOG] " << std::setw(6) << elapsedMs << " | " << std::setw(5)
         << reinterpret_cast<const void*>(pthread_self()) << " | " << std::setw(15) << category
         << " | " << std::setw(6);
    if (levelIndex >= 0 && levelIndex < kLogLevelCount)
    {
        line << DicoLog[levelIndex];
    }
    else
    {
        line << levelIndex;
    }
    line << " | " << messageStream.str() << '\n';
    return line.str();
}

void CLog::SetLevel(const std::string& category, ELogLevel level)
{
    mLevels[category] = level;
}

void CLog::RemoveLevel(const std::string& category)
{
    const auto entry = mLevels.find(category);
    if (entry != mLevels.end())
    {
        mLevels.erase(entry);
    }
}
