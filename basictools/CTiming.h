#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Norvane
{

// Scoped measurement: logs "<name> : <duration> <unit>" under "timing" at level notice when
// destroyed.
class CTiming
{
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    CTiming(std::string name, bool inMilliseconds);
    virtual ~CTiming();

    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    // Time since construction in the chosen unit (truncated); moves mEnd to now.
    virtual std::int64_t GetDuration();
    // "ms" or "micros".
    virtual std::string GetUnit();

private:
    std::string mName;
    bool mInMilliseconds;
    TimePoint mStart;
    TimePoint mEnd;
};

}  // namespace Norvane
