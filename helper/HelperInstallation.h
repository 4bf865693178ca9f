#pragma once

#include <sys/types.h>

#include <string>

#include "HelperOptions.h"
#include "interprocess/src/HelperBlessing.h"

// The root half of the helper's installation, run by "UpdaterHelper --install".
namespace Norvane::Helper::HelperInstallation
{

using IPC::HelperBlessing::Settings;

// The installation itself, as root: copies settings.mSourceHelper into the installation folder,
// writes the trusted keys built into this program and the record of clientUid and
// clientExecutable beside it, stops a helper that still runs from an earlier installation and
// starts the new one: where the service manager runs, by installing the helper's units and
// starting its socket (the helper then starts at the first connection, also after a reboot);
// elsewhere as a daemon on the privileged socket, with the units written and enabled for the
// next boot where the manager is installed. Units are written for the system's helper only (the
// default installation folder and socket folder). False, with the reason logged, when any step
// fails.
bool InstallHelper(const std::string& label, const Settings& settings, uid_t clientUid,
                   const std::string& clientExecutable);

// "UpdaterHelper --install": installs this helper executable for the client of --client-uid and
// --client-exe, with the options' folder, log, package installer and label (the defaults of the
// label otherwise). Returns the exit status: 0 when the new helper serves, 1 when the
// installation failed, 2 for a missing or bad client (the usage is then printed).
int Install(const HelperOptions& options, const std::string& label);

// Stops the process serving the label's privileged socket when it runs the helper installed in
// the installation folder. True when nothing serves the socket any more.
bool StopHelper(const std::string& label, const Settings& settings);

}  // namespace Norvane::Helper::HelperInstallation
