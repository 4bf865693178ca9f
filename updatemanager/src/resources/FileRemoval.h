#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace Norvane::UpdateManager
{

// Removes file when it is a regular file or a symbolic link (the link itself, never its target).
// A directory or any other kind of entry is left alone and reported through error
// (is_a_directory / operation_not_permitted). Returns true when something was removed; a missing
// file is no error. Never throws.
bool RemoveRegularFile(const boost::filesystem::path& file, boost::system::error_code& error);

// Whether path can name a downloaded file: its last component is a real name (not empty, "." or
// "..") and it is not an existing directory.
bool IsFileTarget(const boost::filesystem::path& path);

}  // namespace Norvane::UpdateManager
