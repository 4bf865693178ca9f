/*
 * Defines the out-of-line virtual destructor of the abstract rule base.
 */
#include "VersionFinder.h"

namespace Norvane::UpdateManager
{

VersionFinder::~VersionFinder() = default;

}  // namespace Norvane::UpdateManager
