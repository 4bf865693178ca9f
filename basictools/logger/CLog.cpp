/*
 * Formats log lines, keeps the level table and writes the start-time line; construction starts the
 * writer thread of CLogBuffers and destruction stops it, which drains the queued lines. Each line
 * holds the milliseconds since mStartTime, the calling thread's id, the category, the level name
 * and the message in padded columns, and LogStartTime maps that counter to wall-clock time.
 */
#include "CLog.h"

#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <iostream>

namespace
{

std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> NowMicros()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

// Appends value followed by spaces up to width; a longer value is written whole.
void AppendLeftAligned(std::string& line, std::string_view value, std::size_t width)
{
    line.append(value);
    if (value.size() < width)
    {
        line.append(width - value.size(), ' ');
    }
}

}  // namespace

CLog::CLog()
{
    // Resets the error state of both std::cout and the C stdout before they are written to.
    std::cout.clear();
    std::clearerr(stdout);
    std::fputs("#### Log engine initialization.\n", stdout);
    std::fflush(stdout);
    mStartTime = NowMicros();
    StartWorkingThread();
}

CLog::~CLog()
{
    // Stopping first prints every queued line before the closing message; the base destructor's
    // own StopWorkingThread call then does nothing, since the writer is already collected.
    StopWorkingThread();
    std::fputs("#### Log engine destruction.\n", stdout);
    std::fflush(stdout);
}

std::string CLog::getLogMsg(const char* category, ELogLevel level,
                            const std::ostringstream& messageStream) const
{
    // Truncates, so 1500 microseconds after start show as 1.
    const long long elapsedMs = (NowMicros() - mStartTime).count() / 1000;
    char threadId[32];
    std::snprintf(threadId, sizeof(threadId), "%p", reinterpret_cast<const void*>(pthread_self()));
    const int levelIndex = static_cast<int>(level);
    // A value outside 0..6 is shown as its number, e.g. 9 as "9".
    const std::string levelName = levelIndex >= 0 && levelIndex < kLogLevelCount
                                      ? std::string(DicoLog[levelIndex])
                                      : std::to_string(levelIndex);
    const std::string message = messageStream.str();

    std::string line;
    line.reserve(64 + message.size());
    line += "[LOG] ";
    // Widths are minimums: a longer value such as 1234567 appears whole, and only shorter values
    // are padded.
    AppendLeftAligned(line, std::to_string(elapsedMs), 6);
    line += " | ";
    AppendLeftAligned(line, threadId, 5);
    line += " | ";
    AppendLeftAligned(line, category, 15);
    line += " | ";
    AppendLeftAligned(line, levelName, 6);
    line += " | ";
    line += message;
    line += '\n';
    return line;
}

void CLog::ResetStream(std::ostringstream& stream)
{
    stream.str(std::string());
    stream.clear();
    // Restores the flags, width, precision and fill of a fresh stream, so manipulators used in one
    // message do not carry over to the next message on the same thread.
    stream.flags(std::ios_base::skipws | std::ios_base::dec);
    stream.width(0);
    stream.precision(6);
    stream.fill(' ');
}

void CLog::SetLevel(const std::string& category, ELogLevel level)
{
    // Replaces any earlier level of the category.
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

bool CLog::IsLogged(std::string_view category, ELogLevel level) const
{
    const auto entry = mLevels.find(category);
    // A category with no entry is never logged, whatever the level.
    return entry != mLevels.end() && level >= entry->second;
}

std::string CLog::StartTimeText() const
{
    const auto micros = mStartTime.time_since_epoch().count();
    // Example: 5123456 microseconds gives 5 seconds and 123 milliseconds.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    const int millis = static_cast<int>((micros % 1000000) / 1000);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr)
    {
        return "unknown";
    }
    char date[32];
    char zone[8];
    // The offset must be exactly five characters, as in "+0200"; any other length gives "unknown".
    if (std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
        std::strftime(zone, sizeof(zone), "%z", &local) != 5)
    {
        return "unknown";
    }
    // strftime gives "+0200"; ISO 8601's extended form wants "+02:00".
    char text[64];
    // "%.3s" takes "+02" and zone + 3 takes "00", which gives "+02:00" after the milliseconds.
    std::snprintf(text, sizeof(text), "%s.%03d%.3s:%s", date, millis, zone, zone + 3);
    return text;
}

void CLog::LogStartTime(const char* category)
{
    std::ostringstream message;
    message << "Start time " << StartTimeText();
    const std::string line = getLogMsg(category, ELogLevel::kNotice, message);
    // No level lookup happens here, so the line is queued whatever the table holds.
    WriteDataInBuffer(line.c_str(), line.size());
}
