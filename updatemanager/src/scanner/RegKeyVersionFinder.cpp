/*
 * Holds the strings of a registry rule and, on this platform, reports the product absent every
 * time.
 */
#include "RegKeyVersionFinder.h"

namespace Norvane::UpdateManager
{

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& key, const std::wstring& secondString,
                                         const std::wstring& thirdString)
    : mKeyPath(key), mKeyLeaf(key), mSecondString(secondString), mThirdString(thirdString)
{
    // For example, "Software\Vendor\App/Version" gives the key path "Software\Vendor\App" and the
    // leaf "Version".
    const std::wstring::size_type separator = key.find_last_of(L"/\\");
    if (separator != std::wstring::npos)
    {
        mKeyPath = key.substr(0, separator);
        mKeyLeaf = key.substr(separator + 1);
    }
}

RegKeyVersionFinder::~RegKeyVersionFinder() = default;

bool RegKeyVersionFinder::Get(std::string& /*version*/, bool& installed) const
{
    installed = false;
    return false;
}

}  // namespace Norvane::UpdateManager
