#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <vector>

#include "IPCClient_linux.h"
#include "IPCServicePath.h"
#include "basictools/logger/CLog.h"
#include "basictools/process.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/IPCCommon.h"

extern char** environ;

namespace Norvane::IPC::HelperBlessing
{
namespace
{

namespace fs = boost::filesystem;

// Bound of a version query: a helper that hangs must not hang the installation.
const std::uint32_t kQueryTimeoutMs = 2000;

void LogError(const std::string& text)
{
    CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError, text);
}

// The build identity that the helper serving serverName reports to this process; empty when
// none answers (or it refuses this process).
std::string QueryBuild(const std::string& serverName)
{
    IPCClient client("updater", serverName, kQueryTimeoutMs, true);
    std::string reply;
    if (client.SyncSendWithReply(kVersionRequest, reply))
    {
        return std::string();
    }
    return reply;
}

// The command that installs the helper for this user and program. As root the helper is run
// directly with every setting; through pkexec it takes the client only.
std::vector<std::string> InstallCommand(const std::string& label, const Settings& settings,
                                        const std::string& self, bool asRoot)
{
    std::vector<std::string> command;
    if (!asRoot)
    {
        command.push_back(settings.mPkexec);
    }
    command.insert(command.end(), {settings.mSourceHelper, "--install", "--client-uid",
                                   std::to_string(::getuid()), "--client-exe", self});
    if (asRoot)
    {
        command.insert(command.end(),
                       {"--label", label, "--install-folder", settings.mInstallFolder, "--log-file",
                        settings.mLogFile, "--socket-folder", ServicePath::ServiceFolder(true)});
        if (!settings.mPackageInstaller.empty())
        {
            command.insert(command.end(), {"--package-installer", settings.mPackageInstaller});
        }
        if (!settings.mStagingFolder.empty())
        {
            command.insert(command.end(), {"--staging-folder", settings.mStagingFolder});
        }
    }
    return command;
}

// Runs the installing program under the settings' deadline; true when it exits with status 0.
// Logs one line when it does not.
bool RunInstall(const std::vector<std::string>& command, const Settings& settings, bool asRoot)
{
    RunOptions options;
    options.mNullInput = true;
    options.mTimeLimit = settings.mTimeLimit;
    // pkexec shows the desktop's authentication dialog and needs the caller's environment; root
    // runs the helper with a clean one and none of this process's other descriptors, in a
    // process group of its own that the deadline kills as a whole.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* clean[] = {path, nullptr};
    options.mEnvironment = asRoot ? clean : environ;
    options.mIsolated = asRoot;
    std::string error;
    const int status = RunProgram(command, options, &error);
    if (status == 0)
    {
        return true;
    }
    const std::string program = asRoot ? std::string("The helper") : std::string("pkexec");
    if (status == kRunTimedOut)
    {
        LogError(program + " did not install the helper within " +
                 std::to_string(settings.mTimeLimit.count()) + " ms and was killed");
    }
    else if (status < 0)
    {
        LogError("Cannot run " + command[0] + ": " + error);
    }
    else
    {
        // pkexec fails without a polkit authority, and when the user refuses.
        LogError(program + " did not install the helper (status " + std::to_string(status) + ")");
    }
    return false;
}

}  // namespace

Settings DefaultSettings(const std::string& label)
{
    Settings settings;
    settings.mInstallFolder = "/usr/local/libexec/" + label;
    const std::string self = ExecutableOf(::getpid());
    settings.mSourceHelper = (fs::path(self).parent_path() / kHelperToolName).string();
    settings.mLogFile = "/var/log/" + label + ".log";
    return settings;
}

std::string ExecutableOf(pid_t pid)
{
    boost::system::error_code error;
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : target.string();
}

std::string BuildId(const std::string& executable)
{
    std::ifstream input(executable, std::ios::binary);
    if (!input)
    {
        return std::string();
    }
    std::uint64_t digest = 14695981039346656037ull;
    std::uint64_t size = 0;
    char buffer[65536];
    while (input.read(buffer, sizeof(buffer)) || input.gcount() > 0)
    {
        for (std::streamsize i = 0; i < input.gcount(); ++i)
        {
            digest = (digest ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
        }
        size += static_cast<std::uint64_t>(input.gcount());
    }
    if (input.bad())
    {
        return std::string();
    }
    std::ostringstream id;
    id << kHelperToolName << ' ' << size << ' ' << std::hex << std::setw(16) << std::setfill('0')
       << digest;
    return id.str();
}

bool BlessHelper(const std::string& label)
{
    return BlessHelper(label, DefaultSettings(label));
}

bool BlessHelper(const std::string& label, const Settings& settings)
{
    if (label.rfind(kMacDomainName, 0) != 0 || label.size() == kMacDomainName.size())
    {
        LogError("Not a helper label: " + label);
        return false;
    }
    const std::string serverName = label.substr(kMacDomainName.size());
    const std::string expected = BuildId(settings.mSourceHelper);
    const std::string self = ExecutableOf(::getpid());
    if (expected.empty() || self.empty())
    {
        LogError("Cannot read the helper " + settings.mSourceHelper + " or this program");
        return false;
    }
    if (QueryBuild(serverName) == expected)
    {
        return true;
    }
    const bool asRoot = ::geteuid() == 0;
    if (!RunInstall(InstallCommand(label, settings, self, asRoot), settings, asRoot))
    {
        return false;
    }
    if (QueryBuild(serverName) != expected)
    {
        LogError("The installed helper does not answer as " + expected);
        return false;
    }
    return true;
}

}  // namespace Norvane::IPC::HelperBlessing
