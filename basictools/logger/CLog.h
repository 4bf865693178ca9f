#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "../CSingleton.h"
#include "CLogBuffers.h"
#include "ELogLevel.h"

// Writes every argument to the stream, left to right, with no separator.
template <typename... Args>
void concat(std::ostream& stream, const Args&... args)
{
    (stream << ... << args);
}

// The process-wide log engine, reached through CSingleton<CLog>::getInstance(). A message is
// written only when its category has an entry in the level table and its level is not below that
// entry. The table starts empty.
class CLog : public CSingleton<CLog>, public CLogBuffers
{
public:
    CLog();
    ~CLog() override;

    // Filters, formats the line on the calling thread and queues it in the caller's ring.
    // Callable from any thread.
    template <typename... Args>
    void buildLog(const char* category, ELogLevel level, const Args&... args)
    {
        const auto entry = mLevels.find(std::string_view(category));
        if (entry == mLevels.end() || level < entry->second)
        {
            return;
        }
        // One stream per thread, reset to its initial state for every message: building a fresh
        // stream costs more than the rest of the line.
        thread_local std::ostringstream message;
        ResetStream(message);
        concat(message, args...);
        const std::string line = getLogMsg(category, level, message);
        WriteDataInBuffer(line.c_str(), line.size() < static_cast<std::size_t>(kRingSize)
                                            ? line.size()
                                            : kMaxWriteLength);
    }

    // The full line for a message already written to messageStream, newline included.
    std::string getLogMsg(const char* category, ELogLevel level,
                          const std::ostringstream& messageStream) const;

    // Sets a category's minimum level. The table is read without a lock: change it only while no
    // other thread logs.
    void SetLevel(const std::string& category, ELogLevel level);
    // Removes a category's entry, so that it is no longer logged. Same restriction as SetLevel.
    void RemoveLevel(const std::string& category);
    // Whether a message of that category and level would be written: the category has an entry
    // and level is not below it.
    bool IsLogged(std::string_view category, ELogLevel level) const;

    // Writes, whatever the level table says, one "notice" line of category in the usual format
    // that gives the wall-clock time at which the time column was 0, in ISO 8601 with the zone
    // ("Start time 2026-05-04T13:02:11.042+02:00"), so that every line's counter maps to a time.
    void LogStartTime(const char* category);
    // The engine's start time in ISO 8601 with milliseconds and the local zone's offset.
    std::string StartTimeText() const;

private:
    static void ResetStream(std::ostringstream& stream);

    std::map<std::string, ELogLevel, std::less<>> mLevels;
    // Constant after construction; the time column of every line counts from it.
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> mStartTime;
};
