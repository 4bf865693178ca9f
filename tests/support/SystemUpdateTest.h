#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "helper/HelperInstallation.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/IPCCommon.h"
#include "support/DemoServer.h"

namespace Norvane::Testing
{

// What the tests that run a whole update on this machine share: the real updater against the
// demo server, a squashfs image on a loop device, the system's privileged helper and dpkg.
class SystemUpdateTest
{
public:
    // Why this machine cannot run such a test (root, an X display, nginx, mksquashfs, dpkg and
    // loop devices are needed); empty when it can.
    static std::string MissingNeeds()
    {
        if (::geteuid() != 0)
        {
            return "needs root: loop mounts, the helper's installation and dpkg";
        }
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0')
        {
            return "needs an X display for the updater's window (scripts/test runs Xvfb)";
        }
        if (!DemoServer::IsAvailable() || ::access("/dev/loop-control", F_OK) != 0 ||
            ::access("/usr/bin/dpkg", X_OK) != 0)
        {
            return "needs nginx, mksquashfs, dpkg and /dev/loop-control";
        }
        return std::string();
    }

    // Removes the demo product (dpkg's output goes to log) and stops the system's helper. The
    // installed helper stays, as on a user's machine; its daemon does not outlive the test.
    static void CleanUp(const std::string& log)
    {
        DemoServer::RunDpkg({"/usr/bin/dpkg", "--purge", "demoproduct"}, log);
        const std::string label = IPC::kMacDomainName + std::string("UpdaterHelper");
        Helper::HelperInstallation::StopHelper(label, IPC::HelperBlessing::DefaultSettings(label));
    }
};

}  // namespace Norvane::Testing
