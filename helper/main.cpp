// UpdaterHelper: the privileged helper tool. As a daemon it serves the privileged service of its
// label and runs the package installer for the clients of its installation record; with
// --install (run as root, normally through pkexec) it installs itself and starts that daemon.
// The options are those of HelperOptions.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/HelperDaemon.h"
#include "helper/HelperInstallation.h"
#include "helper/HelperOptions.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/linux/IPCServicePath.h"

int main(int argc, char** argv)
{
    using namespace Norvane;
    // The log engine writes to standard output; the helper's log belongs on standard error,
    // its only output.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::umask(022);
    Helper::HelperOptions options;
    if (!options.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)))
    {
        std::fputs(Helper::HelperOptions::kUsage, stderr);
        return 2;
    }
    const std::string label =
        options.Get("--label", IPC::kMacDomainName + IPC::HelperBlessing::kHelperToolName);
    const bool install = options.Has("--install");
    std::string refusal;
    if (install && !options.AllowedThroughPkexec(std::getenv("PKEXEC_UID"), refusal))
    {
        std::fprintf(stderr, "UpdaterHelper: %s\n", refusal.c_str());
        return 2;
    }
    if (options.Has("--socket-folder"))
    {
        IPC::ServicePath::SetFolderOverride(options.Get("--socket-folder", ""));
    }
    return install ? Helper::HelperInstallation::Install(options, label)
                   : Helper::HelperDaemon::Serve(options, label);
}
