#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

namespace Norvane::UpdateManager::InstallTools
{

// The first mount point for installer images of a user other than root: "updatemanager" in the
// user's runtime folder (runtimeDir when it is an absolute path, else userRuntimeRoot/UID), or,
// when the system made none, in "updatemanager-UID" below tempRoot. The folder that is to hold the
// mount point is created with mode 0700 when missing; when it is not a directory of uid that
// neither group nor others may write, one error line says why mounting will fail there.
boost::filesystem::path UserMountBase(uid_t uid, const char* runtimeDir,
                                      const boost::filesystem::path& userRuntimeRoot = "/run/user",
                                      const boost::filesystem::path& tempRoot = "/tmp");

}  // namespace Norvane::UpdateManager::InstallTools
