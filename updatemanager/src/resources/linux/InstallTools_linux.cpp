#include <unistd.h>

#include <cstdlib>

#include "MountBase_linux.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/InstallRequest.h"
#include "updatemanager/src/resources/InstallTools.h"

namespace Norvane::UpdateManager::InstallTools
{

Settings Defaults()
{
    Settings settings;
    settings.mDiskImageTool = UPDATER_TOOLS_DIR "/updater-diskimage";
    // The helper runs only the package installer it was built with: the same program.
    settings.mPackageInstaller = IPC::InstallRequest::kPackageInstaller;
    settings.mOpenTool = "/usr/bin/xdg-open";
    // A folder that no other user can write: the system's runtime folder for root, the user's
    // own otherwise.
    settings.mMountBase = ::geteuid() == 0
                              ? boost::filesystem::path("/run/updatemanager")
                              : UserMountBase(::geteuid(), std::getenv("XDG_RUNTIME_DIR"));
    // The helper is installed from the tools folder, where the package puts it beside the
    // other root-run tools (in the build tree that is the folder of the updater itself).
    settings.mAuthorize = [](const std::string& label)
    {
        IPC::HelperBlessing::Settings helper = IPC::HelperBlessing::DefaultSettings(label);
        helper.mSourceHelper = UPDATER_TOOLS_DIR "/" + IPC::HelperBlessing::kHelperToolName;
        return IPC::HelperBlessing::BlessHelper(label, helper);
    };
    return settings;
}

}  // namespace Norvane::UpdateManager::InstallTools
