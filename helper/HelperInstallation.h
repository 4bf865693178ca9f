#pragma once

#include <sys/types.h>

#include <string>

namespace Norvane::IPC::HelperBlessing
{

// Name of the helper tool's executable, and the label prefix that its name follows.
const std::string kHelperToolName = "UpdaterHelper";
// Request that the helper answers with its build identity (BuildId of its executable).
const std::string kVersionRequest = "version";
// Name of the installation record inside the installation folder.
const std::string kRecordName = "clients";

// Where the helper is installed from and to.
struct Settings
{
    // Root-owned folder that receives the helper and its record.
    std::string mInstallFolder;
    // The helper executable to install.
    std::string mSourceHelper;
    // Package-installer program the helper runs; empty for the helper's built-in path.
    std::string mPackageInstaller;
    // File that receives the running helper's log.
    std::string mLogFile;
};

// The normal settings for a label: "/usr/local/libexec/<label>", the UpdaterHelper beside the
// running executable, the helper's own package installer and "/var/log/<label>.log".
Settings DefaultSettings(const std::string& label);

// Makes sure that the helper of this label ("com.Norvane." followed by the tool name) is
// installed and serving its privileged service, for the calling user and program. When a
// helper of the same build already answers for this client, nothing else happens. Otherwise
// administrator rights are needed: as root the installation runs here, else through pkexec,
// which asks for an administrator's password (polkit action "<label>.install" of the package;
// pkexec that gets no answer within five minutes is stopped);
// through pkexec the helper installs itself with its built-in folder, log and package installer
// and the default label, whatever settings says. False when the helper cannot be made to serve.
bool BlessHelper(const std::string& label);
bool BlessHelper(const std::string& label, const Settings& settings);

// The installation itself, as root: copies the helper into the installation folder, records
// clientUid and clientExecutable, stops a helper that still runs from an earlier installation
// and starts the new one: where the service manager runs, by installing the helper's units and
// starting its socket (the helper then starts at the first connection, also after a reboot);
// elsewhere as a daemon on the privileged socket, with the units written and enabled for the
// next boot where the manager is installed. Units are written for the system's helper only
// (the default installation folder and socket folder).
bool InstallHelper(const std::string& label, const Settings& settings, uid_t clientUid,
                   const std::string& clientExecutable);

// Stops the process serving the label's privileged socket when it runs the helper installed in
// the installation folder. True when nothing serves the socket any more.
bool StopHelper(const std::string& label, const Settings& settings);

// Identity of a build of the helper: its tool name, size and a 64-bit FNV-1a digest of the
// executable's bytes. Empty when the file cannot be read.
std::string BuildId(const std::string& executable);

// The program that a process runs (/proc/<pid>/exe); empty when it cannot be read.
std::string ExecutableOf(pid_t pid);

}  // namespace Norvane::IPC::HelperBlessing
