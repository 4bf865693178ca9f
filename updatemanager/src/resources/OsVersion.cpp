#include "OsVersion.h"

#include <mutex>

namespace Norvane::UpdateManager
{

namespace
{

std::mutex sOverrideMutex;
std::optional<OsVersion> sOverride;

}  // namespace

OsVersion GetRunningOsVersion()
{
    {
        std::lock_guard<std::mutex> lock(sOverrideMutex);
        if (sOverride)
        {
            return *sOverride;
        }
    }
    return QueryPlatformOsVersion();
}

void SetOsVersionOverride(const std::optional<OsVersion>& version)
{
    std::lock_guard<std::mutex> lock(sOverrideMutex);
    sOverride = version;
}

}  // namespace Norvane::UpdateManager
