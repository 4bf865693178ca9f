/*
 * Measures the time from construction to destruction on the system clock at microsecond
 * resolution, then logs it through the log engine singleton when the object is destroyed.
 */
#include "CTiming.h"

#include "logger/CLog.h"

namespace Norvane
{

namespace
{

CTiming::TimePoint Now()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

}  // namespace

CTiming::CTiming(std::string name, bool inMilliseconds)
    : mName(std::move(name)), mInMilliseconds(inMilliseconds), mStart(Now()), mEnd()
{
}

CTiming::~CTiming()
{
    const std::int64_t duration = GetDuration();
    CSingleton<CLog>::getInstance()->buildLog("timing", ELogLevel::kNotice, mName, " : ", duration,
                                              " ", GetUnit());
}

std::int64_t CTiming::GetDuration()
{
    mEnd = Now();
    const std::int64_t micros = (mEnd - mStart).count();
    // Integer division truncates, so 1999 microseconds report as 1 ms.
    return mInMilliseconds ? micros / 1000 : micros;
}

std::string CTiming::GetUnit()
{
    return mInMilliseconds ? "ms" : "micros";
}

}  // namespace Norvane
