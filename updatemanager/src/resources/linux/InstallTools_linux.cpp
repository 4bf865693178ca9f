#include <unistd.h>

#include <cstdlib>

#include "interprocess/src/linux/HelperBlessing.h"
#include "updatemanager/src/resources/InstallTools.h"

namespace Norvane::UpdateManager::InstallTools
{

namespace
{

// A folder that no other user can write: the system's runtime folder for root, the user's own
// runtime folder otherwise.
boost::filesystem::path MountBase()
{
    if (::geteuid() == 0)
    {
        return "/run/updatemanager";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/')
    {
        return boost::filesystem::path(runtime) / "updatemanager";
    }
    return boost::filesystem::path("/run/user") / std::to_string(::geteuid()) / "updatemanager";
}

}  // namespace

Settings Defaults()
{
    Settings settings;
    settings.mDiskImageTool = UPDATER_TOOLS_DIR "/updater-diskimage";
    // The helper runs only the package installer it was built with: the same program.
    settings.mPackageInstaller = UPDATER_PACKAGE_INSTALLER;
    settings.mOpenTool = "/usr/bin/xdg-open";
    settings.mMountBase = MountBase();
    settings.mAuthorize = [](const std::string& label)
    { return IPC::HelperBlessing::BlessHelper(label); };
    return settings;
}

}  // namespace Norvane::UpdateManager::InstallTools
