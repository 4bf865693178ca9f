#include "HelperInstallation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "HelperDaemon.h"
#include "HelperRecord.h"
#include "PeerCredentials.h"
#include "basictools/logger/CLog.h"
#include "basictools/process.h"
#include "helper/linux/ServiceUnits.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/linux/IPCServicePath.h"

namespace Norvane::Helper::HelperInstallation
{

using IPC::PackageSignature;
using IPC::HelperBlessing::DefaultSettings;
using IPC::HelperBlessing::ExecutableOf;
using IPC::HelperBlessing::kHelperToolName;
using IPC::HelperBlessing::kRecordName;
namespace ServicePath = IPC::ServicePath;

namespace
{

namespace fs = boost::filesystem;

// How long the started daemon may take to report that it serves.
constexpr std::chrono::seconds kDaemonStartLimit{60};
// How long a stopped helper may take to end.
const int kStopWaitSteps = 100;
const auto kStopWaitStep = std::chrono::milliseconds(50);

void LogError(const std::string& text)
{
    CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError, text);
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
    if (!settings.mStagingFolder.empty())
    {
        arguments.push_back("--staging-folder");
        arguments.push_back(settings.mStagingFolder);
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
    RunOptions options;
    options.mNullInput = true;
    options.mIsolated = true;
    options.mOutputFile = settings.mLogFile;
    options.mEnvironment = environment;
    options.mTimeLimit = kDaemonStartLimit;
    std::string error;
    const int status = RunProgram(arguments, options, &error);
    if (status != 0)
    {
        LogError("The helper did not start (" +
                 (status == kRunTimedOut ? std::string("it did not report serving in time")
                  : status < 0           ? error
                                         : "status " + std::to_string(status)) +
                 ")");
        return false;
    }
    return true;
}

int Install(const HelperOptions& options, const std::string& label)
{
    char* end = nullptr;
    const std::string uidText = options.Get("--client-uid", "");
    const unsigned long uid = std::strtoul(uidText.c_str(), &end, 10);
    const std::string clientExecutable = options.Get("--client-exe", "");
    if (uidText.empty() || *end != '\0' || clientExecutable.empty())
    {
        std::fputs(HelperOptions::kUsage, stderr);
        return 2;
    }
    Settings settings = DefaultSettings(label);
    settings.mSourceHelper = ExecutableOf(::getpid());
    settings.mInstallFolder = options.Get("--install-folder", settings.mInstallFolder);
    settings.mLogFile = options.Get("--log-file", settings.mLogFile);
    settings.mPackageInstaller = options.Get("--package-installer", "");
    settings.mStagingFolder = options.Get("--staging-folder", "");
    HelperDaemon::SetUpLog();
    const bool installed =
        InstallHelper(label, settings, static_cast<uid_t>(uid), clientExecutable);
    CSingleton<CLog>::destroyInstance();
    return installed ? 0 : 1;
}

}  // namespace Norvane::Helper::HelperInstallation
