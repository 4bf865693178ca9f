#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace Norvane::IPC::HelperBlessing
{

// Name of the helper tool's executable, and the label prefix that its name follows.
const std::string kHelperToolName = "UpdaterHelper";
// Request that the helper answers with its build identity (BuildId of its executable).
const std::string kVersionRequest = "version";
// Name of the installation record inside the installation folder.
const std::string kRecordName = "clients";

// How long the installation of the helper may take before the program that installs it is
// killed. Through pkexec this includes the time that the user takes to authenticate.
constexpr std::chrono::seconds kDefaultInstallTimeLimit{5 * 60};
// The program that asks polkit for an administrator's approval and runs the installation as root.
const std::string kPkexec = "/usr/bin/pkexec";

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
    // Deadline of the installing program (pkexec, or the helper run directly as root). Through
    // pkexec it includes the time that the user takes to answer the authentication dialog: a
    // dialog left open ends in a failed installation at the deadline.
    std::chrono::milliseconds mTimeLimit = kDefaultInstallTimeLimit;
    // The pkexec program run when this process is not root.
    std::string mPkexec = kPkexec;
    // Folder of the helper's package copies; empty for the helper's built-in folder.
    std::string mStagingFolder;
};

// The normal settings for a label: "/usr/local/libexec/<label>", the UpdaterHelper beside the
// running executable, the helper's own package installer and "/var/log/<label>.log".
Settings DefaultSettings(const std::string& label);

// Makes sure that the helper of this label ("com.Norvane." followed by the tool name) is
// installed and serving its privileged service, for the calling user and program. When a
// helper of the same build already answers for this client, nothing else happens. Otherwise it
// runs "settings.mSourceHelper --install" for this user and program: directly when this process
// is root (with the settings' folder, log, package installer and service folder), else through
// pkexec, which asks for an administrator's password (polkit action "<label>.install" of the
// package); through pkexec the helper installs itself with its built-in folder, log and package
// installer and the default label, whatever settings says. The installing program
// (settings.mPkexec through pkexec) is killed when it runs longer than settings.mTimeLimit:
// pkexec waits for the user in one process, which the kill ends; once it has started the helper
// as root it can no longer be signalled. False, with one log line, when the helper cannot be
// made to serve.
bool BlessHelper(const std::string& label);
bool BlessHelper(const std::string& label, const Settings& settings);

// Identity of a build of the helper: its tool name, size and a 64-bit FNV-1a digest of the
// executable's bytes. Empty when the file cannot be read.
std::string BuildId(const std::string& executable);

// The program that a process runs; empty when it cannot be read.
std::string ExecutableOf(pid_t pid);

}  // namespace Norvane::IPC::HelperBlessing
