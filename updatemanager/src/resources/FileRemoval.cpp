/*
 * Removes files without following links or entering directories, and decides whether a path can
 * name a downloaded file; failures are reported through the error code instead of exceptions.
 */
#include "FileRemoval.h"

#include <boost/filesystem/operations.hpp>

namespace Norvane::UpdateManager
{

bool RemoveRegularFile(const boost::filesystem::path& file, boost::system::error_code& error)
{
    namespace fs = boost::filesystem;
    error.clear();
    // symlink_status examines a link itself rather than its target, so a link is removed, never
    // what it points to.
    const fs::file_status status = fs::symlink_status(file, error);
    // A missing file is not a failure: the error is cleared and false returned.
    if (status.type() == fs::file_not_found)
    {
        error.clear();
        return false;
    }
    if (error)
    {
        return false;
    }
    if (status.type() == fs::directory_file)
    {
        error = boost::system::errc::make_error_code(boost::system::errc::is_a_directory);
        return false;
    }
    // Any other kind of entry, such as a device or a pipe, is refused.
    if (status.type() != fs::regular_file && status.type() != fs::symlink_file)
    {
        error = boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted);
        return false;
    }
    return fs::remove(file, error);
}

bool IsFileTarget(const boost::filesystem::path& path)
{
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
    {
        return false;
    }
    boost::system::error_code error;
    // With an error code, an unreadable or not yet existing path counts as no directory.
    return !boost::filesystem::is_directory(path, error);
}

}  // namespace Norvane::UpdateManager
