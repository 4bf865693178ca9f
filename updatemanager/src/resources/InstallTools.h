#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace Norvane::UpdateManager::InstallTools
{

// The external programs and places an installation uses. The defaults are constants of the
// platform build; tests replace them with SetForTesting.
struct Settings
{
    // Attaches a disk image at a mount point ("attach IMAGE -mountpoint DIR") and detaches it
    // again ("detach DIR"), creating and removing the mount point.
    std::string mDiskImageTool;
    // Installs a package: "-verboseR -target / -pkg PACKAGE". Run by the privileged helper.
    std::string mPackageInstaller;
    // Opens a file for the user and returns when the opening program returns.
    std::string mOpenTool;
    // First mount point tried; later ones append "-1", "-2" and so on.
    boost::filesystem::path mMountBase;
    // Makes sure the privileged helper of the label is installed and serving; false when it
    // cannot be (no administrator rights, refused, failed).
    std::function<bool(const std::string& label)> mAuthorize;
    // How long an install request waits for the helper's answer; past it the installation
    // fails and the request is not sent again. Above the helper's own bounds on one request
    // (the installer's 30 minutes, the copy and the package's checks), with margin.
    std::chrono::milliseconds mHelperReplyTimeout = std::chrono::minutes(40);
};

// The settings in force: those of SetForTesting, else the platform's defaults. Change them only
// while no installation runs.
const Settings& Current();
Settings Defaults();
void SetForTesting(const Settings& settings);
void ResetForTesting();

// The words as a shell command line, for log messages only.
std::string JoinForLog(const std::vector<std::string>& argv);

}  // namespace Norvane::UpdateManager::InstallTools
