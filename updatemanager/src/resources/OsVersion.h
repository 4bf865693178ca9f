#pragma once

#include <cstdint>
#include <optional>

namespace Norvane::UpdateManager
{

// Version of the running operating system; all zero when it cannot be read.
struct OsVersion
{
    std::int32_t mMajor = 0;
    std::int32_t mMinor = 0;
    std::int32_t mPatch = 0;
};

// The running OS's version: the override when one is set, else what the platform reports.
OsVersion GetRunningOsVersion();

// Asks the platform (one implementation per platform, e.g. linux/OsVersion_linux.cpp).
OsVersion QueryPlatformOsVersion();

// Replaces the platform's answer for GetRunningOsVersion (std::nullopt restores it). Meant for
// tests that need a given OS version.
void SetOsVersionOverride(const std::optional<OsVersion>& version);

}  // namespace Norvane::UpdateManager
