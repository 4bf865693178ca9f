/*
 * Asks the owned rules in the order they were added and stops at the first rule that reads a
 * version. It also combines the presence reports of all the rules it asked.
 */
#include "VersionFinderSet.h"

#include <utility>

#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

VersionFinderSet::VersionFinderSet() = default;

VersionFinderSet::~VersionFinderSet() = default;

void VersionFinderSet::AddFinder(std::unique_ptr<VersionFinder> finder)
{
    if (finder)
    {
        mFinders.push_back(std::move(finder));
    }
}

bool VersionFinderSet::Get(std::string& version, bool& installed) const
{
    installed = false;
    // A rule that reports presence without a version leaves this value unless the rule writes its
    // own text into version.
    version = kUnknownVersion;
    for (const std::unique_ptr<VersionFinder>& finder : mFinders)
    {
        bool found = false;
        const bool hasVersion = finder->Get(version, found);
        installed = installed || found;
        if (hasVersion)
        {
            return true;
        }
    }
    // A product that no rule found present is reported as not installed, whatever text the earlier
    // rules left in version.
    if (!installed)
    {
        version = kNotInstalled;
    }
    CSingleton<CLog>::getInstance()->buildLog("update_manager", ELogLevel::kDebug,
                                              "VersionFinderSet: Didn't find any version number.");
    return false;
}

}  // namespace Norvane::UpdateManager
