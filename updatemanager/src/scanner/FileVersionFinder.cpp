/*
 * Finds a product by a path and reads the version of the application bundle at that path. The
 * constructor resolves a leading location tag once, and Get uses the stored path to test for
 * existence and read the bundle version.
 */
#include "FileVersionFinder.h"

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <utility>

#include "basictools/logger/CLog.h"
#include "basictools/sharedobject.h"

namespace Norvane::UpdateManager
{

namespace
{

const std::pair<const char*, const char*> kKnownLocations[] = {
    {"<pf86>", ""},
    {"<pf64>", ""},
    {"<data>", "/Library/"},
    {"<user>", "~/"},
};

}  // namespace

FileVersionFinder::FileVersionFinder(const std::string& path) : mPath(ReplaceKnownLocation(path)) {}

FileVersionFinder::~FileVersionFinder() = default;

std::string FileVersionFinder::ReplaceKnownLocation(const std::string& path)
{
    if (path.empty() || path.front() != '<')
    {
        return path;
    }
    const std::string::size_type tagEnd = path.find('>');
    if (tagEnd == std::string::npos)
    {
        return path;
    }
    const std::string tag = path.substr(0, tagEnd + 1);
    for (const auto& [knownTag, replacement] : kKnownLocations)
    {
        if (tag != knownTag)
        {
            continue;
        }
        std::string location = replacement;
        const char* home = std::getenv("HOME");
        // The home directory replaces "~" only when HOME is set; otherwise the result keeps a
        // literal "~". For example, "<user>Apps/Tool.app" with HOME=/home/ann becomes
        // "/home/ann/Apps/Tool.app".
        if (!location.empty() && location.front() == '~' && home != nullptr)
        {
            location.replace(0, 1, home);
        }
        // The pf tags map to an empty prefix, so "<pf64>Tool.app" becomes the relative path
        // "Tool.app".
        return location + path.substr(tag.size());
    }
    return path;
}

bool FileVersionFinder::Get(std::string& version, bool& installed) const
{
    try
    {
        // A filesystem error while checking the path counts the same as an absent path.
        installed = boost::filesystem::exists(boost::filesystem::status(mPath));
    }
    catch (const boost::filesystem::filesystem_error&)
    {
        installed = false;
    }
    if (!installed)
    {
        return false;
    }
    // A path that exists but has no readable bundle version leaves installed true with a false
    // result.
    if (!SharedObject::GetBundleVersionMac(mPath.string(), version))
    {
        return false;
    }
    CSingleton<CLog>::getInstance()->buildLog("update_manager", ELogLevel::kDebug,
                                              "FileVersion: Found version ", version, " for item ",
                                              mPath);
    return true;
}

}  // namespace Norvane::UpdateManager
