#pragma once

#include <cstdint>
#include <string>

namespace Norvane::UpdateManager
{

// Description of a product's latest release, as the resources server gives it, together with
// the installed version. A default-made description has every text empty and mSize 0.
struct ProductDescription
{
    // Maps a dotted version text to four 16-bit fields (first component in the highest bits),
    // so that comparing the numbers compares the versions. 0 for a missing or unusable text:
    // fewer than two components, or one of the first four that is not a 16-bit number.
    static std::uint64_t StringVersionToInt(const std::string& version);

    // Whether the running OS lies within [mPlatformMinVersion, mPlatformMaxVersion]; an empty
    // bound is open, and a maximum admits every release below its given components. True when
    // the OS version cannot be read.
    bool IsOsSupported() const;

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
