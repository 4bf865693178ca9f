#include "HelperInstallation.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>
#include <vector>

#include "HelperRecord.h"
#include "PeerCredentials.h"
#include "basictools/logger/CLog.h"
#include "basictools/process.h"
#include "helper/linux/ServiceUnits.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/linux/IPCClient_linux.h"
#include "interprocess/src/linux/IPCServicePath.h"

extern char** environ;

namespace Norvane::IPC::HelperBlessing
{
namespace
{

namespace fs = boost::filesystem;

const char* const kPkexec = "/usr/bin/pkexec";
// Bound of pkexec: an authentication dialog that nobody answers must not hold the installation
// for ever.
const auto kPkexecTimeLimit = std::chrono::minutes(5);
// Bound of a version query: a helper that hangs must not hang the installation.
const std::uint32_t kQueryTimeoutMs = 2000;
// How long a stopped helper may take to end.
const int kStopWaitSteps = 100;
const auto kStopWaitStep = std::chrono::milliseconds(50);

void LogError(const std::string& text)
{
    CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError, text);
}

// Runs the program with standard input from /dev/null, output appended to outputFile when it is
// given, and the environment; logs why it could not run. Returns the wait status or -1. isolated:
// the program gets none of this process's other descriptors (see RunOptions::mIsolated).
int RunAndWait(const std::vector<std::string>& arguments, const std::string& outputFile,
               char* const* environment, bool isolated = false,
               std::chrono::milliseconds timeLimit = std::chrono::milliseconds(0))
{
    RunOptions options;
    options.mTimeLimit = timeLimit;
    options.mNullInput = true;
    options.mIsolated = isolated;
    options.mOutputFile = outputFile;
    options.mEnvironment = environment;
    std::string error;
    const int status = RunProgram(arguments, options, &error);
    if (status == kRunTimedOut)
    {
        LogError(arguments[0] + " did not end in time and was stopped");
    }
    else if (status < 0)
    {
        LogError("Cannot run " + arguments[0] + ": " + error);
    }
    return status;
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

// True when the process has ended (it no longer exists, or is a zombie that its parent has
// not collected yet).
bool ProcessEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
    {
        return true;
    }
    const std::size_t end = line.rfind(')');
    return end == std::string::npos || end + 2 >= line.size() || line[end + 2] == 'Z';
}

bool PrepareInstallFolder(const fs::path& folder)
{
    boost::system::error_code error;
    fs::create_directories(folder, error);
    struct stat info
    {
    };
    if (error || ::lstat(folder.c_str(), &info) != 0)
    {
        LogError("Cannot create the helper folder " + folder.string());
        return false;
    }
    // Root runs what this folder holds: nobody else may change it.
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        LogError("The helper folder " + folder.string() +
                 " must be a directory owned by root and writable by root only");
        return false;
    }
    return true;
}

bool CopyHelper(const fs::path& source, const fs::path& destination)
{
    const fs::path temporary = destination.string() + ".new";
    try
    {
        fs::copy_file(source, temporary, fs::copy_option::overwrite_if_exists);
        fs::permissions(temporary, fs::owner_all | fs::group_read | fs::group_exe |
                                       fs::others_read | fs::others_exe);
        fs::rename(temporary, destination);
    }
    catch (const fs::filesystem_error& error)
    {
        LogError(std::string("Cannot install the helper: ") + error.what());
        boost::system::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

// Writes the public keys built into this program beside the record (root-owned, mode 0644), or
// removes a file left by an earlier installation when this build trusts no key.
bool InstallTrustedKeys(const fs::path& keysFile)
{
    const std::string keys = PackageSignature::BuiltInKeys();
    boost::system::error_code error;
    if (keys.empty())
    {
        fs::remove(keysFile, error);
        if (error)
        {
            LogError("Cannot remove " + keysFile.string() + ": " + error.message());
        }
        return !error;
    }
    const std::string temporary = keysFile.string() + ".new";
    {
        std::ofstream output(temporary, std::ios::trunc | std::ios::binary);
        output << keys;
        output.close();
        if (!output || ::chmod(temporary.c_str(), 0644) != 0 ||
            std::rename(temporary.c_str(), keysFile.c_str()) != 0)
        {
            LogError("Cannot install the trusted keys " + keysFile.string());
            std::remove(temporary.c_str());
            return false;
        }
    }
    return true;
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

bool StopHelper(const std::string& label, const Settings& settings)
{
    using boost::asio::local::stream_protocol;
    const std::string socketPath = ServicePath::SocketPath(label, true);
    boost::asio::io_context io;
    stream_protocol::socket probe(io);
    boost::system::error_code error;
    probe.connect(stream_protocol::endpoint(socketPath), error);
    if (error)
    {
        return true;
    }
    PeerCredentials credentials;
    probe.get_option(credentials, error);
    probe.close();
    if (error)
    {
        LogError("Cannot tell which process serves " + socketPath);
        return false;
    }
    const pid_t pid = credentials.mValue.pid;
    const std::string installed = (fs::path(settings.mInstallFolder) / kHelperToolName).string();
    const std::string running = ExecutableOf(pid);
    // A helper whose file has since been replaced shows its old path marked as deleted.
    if (running != installed && running != installed + " (deleted)")
    {
        LogError(socketPath + " is served by another program: " + running);
        return false;
    }
    ::kill(pid, SIGTERM);
    for (int step = 0; step < kStopWaitSteps; ++step)
    {
        if (ProcessEnded(pid))
        {
            return true;
        }
        std::this_thread::sleep_for(kStopWaitStep);
    }
    LogError("The helper (process " + std::to_string(pid) + ") did not stop");
    return false;
}

bool InstallHelper(const std::string& label, const Settings& settings, uid_t clientUid,
                   const std::string& clientExecutable)
{
    if (::geteuid() != 0)
    {
        LogError("Installing the helper needs administrator rights");
        return false;
    }
    const fs::path folder = settings.mInstallFolder;
    const fs::path installed = folder / kHelperToolName;
    const fs::path recordFile = folder / kRecordName;
    const fs::path keysFile = folder / PackageSignature::kKeysFileName;
    HelperRecord record;
    record.SetClientUid(clientUid);
    record.AddClientExecutable(clientExecutable);
    // Where the service manager runs, the system's helper is its service, started by its socket
    // at the first connection after every boot; a helper of another build is stopped through
    // the manager first (the socket with it), so that none is started while the file is
    // replaced. A helper installed elsewhere (another folder or socket folder) gets no units.
    const bool systemWide = settings.mInstallFolder == DefaultSettings(label).mInstallFolder &&
                            ServicePath::ServiceFolder(true) == "/run";
    const bool managed = systemWide && ServiceUnits::ManagerRuns();
    if (clientExecutable.empty() || clientExecutable[0] != '/' || !PrepareInstallFolder(folder) ||
        (managed && !ServiceUnits::Stop(label)) || !StopHelper(label, settings) ||
        !CopyHelper(settings.mSourceHelper, installed) || !InstallTrustedKeys(keysFile) ||
        !record.Save(recordFile.string()))
    {
        return false;
    }
    std::vector<std::string> arguments = {installed.string(),
                                          "--label",
                                          label,
                                          "--socket-folder",
                                          ServicePath::ServiceFolder(true),
                                          "--record",
                                          recordFile.string(),
                                          "--trusted-keys",
                                          keysFile.string()};
    if (!settings.mPackageInstaller.empty())
    {
        arguments.push_back("--package-installer");
        arguments.push_back(settings.mPackageInstaller);
    }
    // The units are written wherever the manager is installed, so that the helper also comes
    // back after a reboot into it; where it does not run now, the helper starts as a daemon.
    if (systemWide && (managed || ServiceUnits::ManagerInstalled()) &&
        !ServiceUnits::Install(label, ServicePath::SocketPath(label, true), arguments))
    {
        return false;
    }
    if (managed)
    {
        return true;
    }
    arguments.insert(arguments.begin() + 1, "--daemon");
    // The daemon starts with a clean environment and none of the caller's descriptors: it would
    // otherwise keep the client's connections and files open as long as it serves.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};
    const int status = RunAndWait(arguments, settings.mLogFile, environment, true);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        LogError("The helper did not start (status " + std::to_string(status) + ")");
        return false;
    }
    return true;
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
    bool installed = false;
    if (::geteuid() == 0)
    {
        installed = InstallHelper(label, settings, ::getuid(), self);
    }
    else
    {
        // Through pkexec the helper takes only the client: it installs itself where, and
        // with what, its build says (the settings here must be the defaults).
        const std::vector<std::string> arguments = {kPkexec,
                                                    settings.mSourceHelper,
                                                    "--install",
                                                    "--client-uid",
                                                    std::to_string(::getuid()),
                                                    "--client-exe",
                                                    self};
        // pkexec shows the desktop's authentication dialog; it fails without a polkit
        // authority, and when the user refuses.
        const int status =
            RunAndWait(arguments, std::string(), environ, false,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kPkexecTimeLimit));
        installed = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!installed)
        {
            LogError("pkexec did not install the helper (status " + std::to_string(status) + ")");
        }
    }
    if (!installed)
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
