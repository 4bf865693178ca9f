#include "MountBase_linux.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager::InstallTools
{

namespace
{

const char* const kMountFolder = "updatemanager";

// Whether folder exists as a real directory (not a link) of uid.
bool IsDirectoryOf(const boost::filesystem::path& folder, uid_t uid)
{
    struct stat status
    {
    };
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == uid;
}

// Creates folder (one level) with mode 0700 when it is missing, then checks that it is a
// directory of uid that neither group nor others may write: anyone else could swap the mount
// point. False with one error line otherwise.
bool MakePrivateFolder(const boost::filesystem::path& folder, uid_t uid)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        const int error = errno;
        CSingleton<CLog>::getInstance()->buildLog(
            "install", ELogLevel::kError, "Installer images cannot be mounted: cannot create ",
            folder.string(), ": ", std::strerror(error));
        return false;
    }
    struct stat status
    {
    };
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != uid ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        CSingleton<CLog>::getInstance()->buildLog(
            "install", ELogLevel::kError, "Installer images cannot be mounted: ", folder.string(),
            " is not a private folder of user ", uid);
        return false;
    }
    return true;
}

}  // namespace

boost::filesystem::path UserMountBase(uid_t uid, const char* runtimeDir,
                                      const boost::filesystem::path& userRuntimeRoot,
                                      const boost::filesystem::path& tempRoot)
{
    boost::filesystem::path parent;
    if (runtimeDir != nullptr && *runtimeDir == '/')
    {
        parent = runtimeDir;
    }
    else
    {
        // Made by the login manager for a user's session; a user cannot make it alone.
        parent = userRuntimeRoot / std::to_string(uid);
        if (!IsDirectoryOf(parent, uid))
        {
            parent = tempRoot / ("updatemanager-" + std::to_string(uid));
        }
    }
    MakePrivateFolder(parent, uid);
    return parent / kMountFolder;
}

}  // namespace Norvane::UpdateManager::InstallTools
