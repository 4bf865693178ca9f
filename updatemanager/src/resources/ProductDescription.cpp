#include "ProductDescription.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <vector>

#include "OsVersion.h"

namespace Norvane::UpdateManager
{

std::uint64_t ProductDescription::StringVersionToInt(const std::string& version)
{
    std::vector<std::string> components;
    boost::algorithm::split(components, version, boost::is_any_of("."));
    if (components.size() < 2)
    {
        return 0;
    }
    std::uint64_t result = 0;
    for (std::size_t index = 0; index < 4; ++index)
    {
        unsigned short field = 0;
        if (index < components.size())
        {
            // lexical_cast accepts an optional sign and digits only; "-n" wraps modulo 65536.
            if (!boost::conversion::try_lexical_convert(components[index], field))
            {
                return 0;
            }
        }
        result |= static_cast<std::uint64_t>(field) << (48 - 16 * index);
    }
    return result;
}

bool ProductDescription::IsOsSupported() const
{
    const OsVersion os = GetRunningOsVersion();
    const std::uint64_t osNumber =
        StringVersionToInt(std::to_string(os.mMajor) + "." + std::to_string(os.mMinor) + "." +
                           std::to_string(os.mPatch));
    if (osNumber == 0)
    {
        return true;
    }
    bool supported = true;
    if (!mPlatformMinVersion.empty())
    {
        supported = osNumber >= StringVersionToInt(mPlatformMinVersion);
    }
    if (!mPlatformMaxVersion.empty())
    {
        // The extra 65535 component lets "10.14" admit every 10.14.x release.
        const std::uint64_t maxNumber =
            StringVersionToInt(mPlatformMaxVersion + "." + std::to_string(0xFFFF));
        supported = supported && osNumber <= maxNumber;
    }
    return supported;
}

}  // namespace Norvane::UpdateManager
