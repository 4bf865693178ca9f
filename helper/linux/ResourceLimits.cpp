#include "ResourceLimits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "basictools/logger/CLog.h"

namespace Norvane::Helper
{

namespace
{

struct Limit
{
    int mResource;
    const char* mName;
    rlim_t mSoft;
    rlim_t mHard;
};

// The open files limit as the service manager sets it for services: select() still works with
// the soft limit, and a program that needs more may raise it up to the hard one.
constexpr rlim_t kOpenFilesSoft = 1024;
constexpr rlim_t kOpenFilesHard = 524288;

}  // namespace

bool ResourceLimits::Reset()
{
    static const Limit kLimits[] = {
        {RLIMIT_FSIZE, "file size", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_CPU, "processor time", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_AS, "address space", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_DATA, "data size", RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_NOFILE, "open files", kOpenFilesSoft, kOpenFilesHard},
    };
    bool reset = true;
    for (const Limit& limit : kLimits)
    {
        rlimit value{limit.mSoft, limit.mHard};
        if (::setrlimit(limit.mResource, &value) == 0)
        {
            continue;
        }
        // Raising a hard limit needs a privilege that a helper run by a test, or in a container,
        // may lack: then the soft limit goes as far as the hard one lets it.
        rlimit current{};
        if (::getrlimit(limit.mResource, &current) == 0)
        {
            value.rlim_max = current.rlim_max;
            if (current.rlim_max != RLIM_INFINITY &&
                (value.rlim_cur == RLIM_INFINITY || value.rlim_cur > current.rlim_max))
            {
                value.rlim_cur = current.rlim_max;
            }
            if (::setrlimit(limit.mResource, &value) == 0 && value.rlim_cur == limit.mSoft)
            {
                continue;
            }
        }
        reset = false;
        CSingleton<CLog>::getInstance()->buildLog(
            "helper", ELogLevel::kError, "Cannot reset the ", limit.mName, " limit: ",
            current.rlim_max == RLIM_INFINITY ? std::string(std::strerror(errno))
                                              : "held at " + std::to_string(current.rlim_max));
    }
    return reset;
}

}  // namespace Norvane::Helper
