#include <unistd.h>

#include <cstdlib>

#include "MountBase_linux.h"
#include "interprocess/src/linux/HelperBlessing.h"
#include "updatemanager/src/resources/InstallTools.h"

namespace Norvane::UpdateManager::InstallTools
{

Settings Defaults()
{
    Settings settings;
    settings.mDiskImageTool = UPDATER_TOOLS_DIR "/updater-diskimage";
    // The helper runs only the package installer it was built with: the same program.
    settings.mPackageInstaller = UPDATER_PACKAGE_INSTALLER;
    settings.mOpenTool = "/usr/bin/xdg-open";
    // A folder that no other user can write: the system's runtime folder for root, the user's
    // own otherwise.
    settings.mMountBase = ::geteuid() == 0
                              ? boost::filesystem::path("/run/updatemanager")
                              : UserMountBase(::geteuid(), std::getenv("XDG_RUNTIME_DIR"));
    settings.mAuthorize = [](const std::string& label)
    { return IPC::HelperBlessing::BlessHelper(label); };
    return settings;
}

}  // namespace Norvane::UpdateManager::InstallTools
