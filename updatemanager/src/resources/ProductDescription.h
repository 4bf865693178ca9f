#pragma once

#include <cstdint>
#include <string>

namespace Norvane::UpdateManager
{

// Description of a product's latest release, as the resources server gives it, together with
// the installed version. A default-made description has every text empty and mSize 0.
struct ProductDescription
{
    std::string mLocalVersion;
    std::string mName;
    std::string mSku;
    std::string mType;
    std::string mVersion;
    std::string mUrl;
    std::string mProductPageUrl;
    std::string mReleaseNotesUrl;
    std::string mPlatformMinVersion;
    std::string mPlatformMaxVersion;
    std::string mPlatformDisplayVersion;
    std::uint64_t mSize = 0;
    std::string mChecksum;
};

}  // namespace Norvane::UpdateManager
