#pragma once

#include <string>
#include <vector>

#include "CSingleton.h"

namespace Norvane
{

// Process-wide record of where the application keeps its resource files, reached through
// CSingleton<Resources>::getInstance(). It starts empty; the folder is read by the release-notes
// step of the product description. Read without a lock: set it before other threads use it.
class Resources : public CSingleton<Resources>
{
public:
    Resources() = default;
    ~Resources() override = default;

    const std::string& GetResourcesFolder() const { return mResourcesFolder; }
    void SetResourcesFolder(const std::string& folder);

    const std::vector<std::string>& GetPaths() const { return mPaths; }
    void AddPath(const std::string& path);

private:
    std::string mResourcesFolder;
    // Further resource paths; kept for callers that register them, unused by the engine.
    std::vector<std::string> mPaths;
};

}  // namespace Norvane
