#pragma once

#include <unistd.h>
#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace Norvane::Fuzz
{

// A private folder for the inputs that are read from files; removed when the process ends.
class FuzzFile
{
public:
    FuzzFile()
        : mFolder(boost::filesystem::temp_directory_path() /
                  ("updater-fuzz-" + std::to_string(::getpid())))
    {
        boost::filesystem::create_directories(mFolder);
    }
    ~FuzzFile()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mFolder, ignored);
    }
    FuzzFile(const FuzzFile&) = delete;
    FuzzFile& operator=(const FuzzFile&) = delete;

    const boost::filesystem::path& Folder() const { return mFolder; }

    // Writes the input to a file below the folder, creating the folders on the way.
    boost::filesystem::path Write(const std::string& relative, const std::uint8_t* data,
                                  std::size_t size) const
    {
        const boost::filesystem::path path = mFolder / relative;
        boost::filesystem::create_directories(path.parent_path());
        std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        return path;
    }

private:
    boost::filesystem::path mFolder;
};

}  // namespace Norvane::Fuzz
