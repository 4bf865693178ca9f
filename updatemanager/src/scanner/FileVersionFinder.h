#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

#include "VersionFinder.h"

namespace Norvane::UpdateManager
{

// Finds a product by a path on disk and reads the version of the application bundle there.
class FileVersionFinder : public VersionFinder
{
public:
    // path may begin with a location placeholder (see ReplaceKnownLocation).
    explicit FileVersionFinder(const std::string& path);
    ~FileVersionFinder() override;

    // installed: something exists at the path. Returns true when the bundle's version was read.
    bool Get(std::string& version, bool& installed) const override;

    // Replaces a leading "<pf86>" or "<pf64>" by nothing, "<data>" by "/Library/" and "<user>" by
    // "~/", whose "~" becomes $HOME when that is set. Other paths come back unchanged.
    static std::string ReplaceKnownLocation(const std::string& path);

    const boost::filesystem::path& GetPath() const { return mPath; }

private:
    boost::filesystem::path mPath;
};

}  // namespace Norvane::UpdateManager
