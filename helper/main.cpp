// UpdaterHelper: the privileged helper tool. As a daemon it serves the privileged service of its
// label and runs the package installer for the clients of its installation record; with
// --install (run as root, normally through pkexec) it installs itself and starts that daemon;
// --version prints the version and what the build installs. The options are those of
// HelperOptions. What the build lets the daemon accept (unsigned packages in a developer's
// build, the largest package) is compiled into this file alone, so that a developer's helper is
// another program built from the same library.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/HelperDaemon.h"
#include "helper/HelperInstallation.h"
#include "helper/HelperOptions.h"
#include "helper/HelperService.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/linux/IPCServicePath.h"

namespace
{

using namespace Norvane;

// What this build lets the daemon of label accept.
Helper::HelperService::Policy BuildPolicy(const std::string& label)
{
    Helper::HelperService::Policy policy;
#ifdef UPDATER_ALLOW_UNSIGNED
    policy.mAllowUnsigned = true;
#endif
    policy.mCopyLimits.mMaxPackageSize = UPDATER_MAX_PACKAGE_SIZE;
#ifdef UPDATER_SESSION_CLIENT
    // The installed layout's helper serves the installed updater of every user whom polkit
    // authorises for the action that the package's policy file declares.
    policy.mSessionClients.mProgram = UPDATER_SESSION_CLIENT;
    policy.mSessionClients.mAction = label + ".update";
#else
    (void)label;
#endif
    return policy;
}

int PrintVersion(const std::string& label)
{
    IPC::PackageSignature keys;
    const std::string builtIn = IPC::PackageSignature::BuiltInKeys();
    const std::size_t count = !builtIn.empty() && keys.LoadKeys(builtIn) ? keys.KeyCount() : 0;
    std::printf("UpdaterHelper %s\n", UPDATER_VERSION);
    if (count > 0)
    {
        std::printf("installs packages signed by one of %zu trusted key(s) built in\n", count);
    }
    else
    {
        std::printf("trusts no key built in\n");
    }
    const Helper::HelperService::Policy policy = BuildPolicy(label);
    if (!policy.mSessionClients.mProgram.empty())
    {
        std::printf("serves %s of every user whom polkit authorises for %s\n",
                    policy.mSessionClients.mProgram.c_str(),
                    policy.mSessionClients.mAction.c_str());
    }
    if (policy.mAllowUnsigned)
    {
        std::printf(
            "DEVELOPER BUILD: installs unsigned packages when it trusts no key "
            "(UPDATER_ALLOW_UNSIGNED)\n");
    }
    else if (count == 0)
    {
        std::printf("refuses every package: build it with UPDATER_TRUSTED_KEY\n");
    }
    std::printf("largest package: %llu bytes\n",
                static_cast<unsigned long long>(policy.mCopyLimits.mMaxPackageSize));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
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
    std::string refusal;
    if (!options.AllowedThroughPkexec(std::getenv("PKEXEC_UID"), refusal))
    {
        std::fprintf(stderr, "UpdaterHelper: %s\n", refusal.c_str());
        return 2;
    }
    if (options.Has("--version"))
    {
        if (options.Count() != 1)
        {
            std::fputs(Helper::HelperOptions::kUsage, stderr);
            return 2;
        }
        return PrintVersion(label);
    }
    if (options.Has("--socket-folder"))
    {
        IPC::ServicePath::SetFolderOverride(options.Get("--socket-folder", ""));
    }
    return options.Has("--install")
               ? Helper::HelperInstallation::Install(options, label)
               : Helper::HelperDaemon::Serve(options, label, BuildPolicy(label));
}
