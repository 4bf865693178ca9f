// The updater program as the tests run it: the same application, with the install tools, mount
// point base and privileged helper link pointed at a test's fakes. UPDATER_TEST_TOOLS names the
// folder of InstallFixture (fake "diskimage" and "open", mount points below "mnt");
// UPDATER_TEST_SERVICES the folder of the fake helper's socket.

#include <cstdlib>
#include <string>

#include "interprocess/src/linux/IPCServicePath.h"
#include "updatemanager/src/resources/InstallTools.h"
#include "updatemanager/src/updater/UpdaterApp.h"

int main(int argc, char* argv[])
{
    using Norvane::UpdateManager::InstallTools::Settings;
    if (const char* tools = std::getenv("UPDATER_TEST_TOOLS"))
    {
        const boost::filesystem::path folder(tools);
        Settings settings;
        settings.mDiskImageTool = (folder / "diskimage").string();
        settings.mOpenTool = (folder / "open").string();
        settings.mPackageInstaller = "/opt/fake/package-installer";
        settings.mMountBase = folder / "mnt" / "updatemanager";
        settings.mAuthorize = [](const std::string&) { return true; };
        Norvane::UpdateManager::InstallTools::SetForTesting(settings);
    }
    if (const char* services = std::getenv("UPDATER_TEST_SERVICES"))
    {
        Norvane::IPC::ServicePath::SetFolderOverride(services);
    }
    return Norvane::Updater::JUCEUpdaterApplication::Main(argc, argv);
}
