/*
 * Setters of the Resources record; both store values without locking or checks.
 */
#include "resources.h"

namespace Norvane
{

void Resources::SetResourcesFolder(const std::string& folder)
{
    mResourcesFolder = folder;
}

void Resources::AddPath(const std::string& path)
{
    mPaths.push_back(path);
}

}  // namespace Norvane
