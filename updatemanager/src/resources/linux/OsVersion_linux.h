#pragma once

#include <istream>

#include "updatemanager/src/resources/OsVersion.h"

namespace Norvane::UpdateManager
{

// Reads VERSION_ID of an os-release document ("12" gives 12.0.0, "22.04" gives 22.4.0).
// Returns 0.0.0 when the key is missing or one of its first three components is not a number.
OsVersion ParseOsReleaseVersion(std::istream& osRelease);

}  // namespace Norvane::UpdateManager
