#pragma once

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <string>

namespace Norvane::Testing
{

// A new folder below the system's temporary folder, removed with everything in it when the
// object goes away.
class TempFolder
{
public:
    explicit TempFolder(const std::string& prefix = "updater")
        : mPath(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path(prefix + "-%%%%%%%%"))
    {
        boost::filesystem::create_directories(mPath);
    }
    ~TempFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mPath, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& Path() const { return mPath; }

private:
    boost::filesystem::path mPath;
};

}  // namespace Norvane::Testing
