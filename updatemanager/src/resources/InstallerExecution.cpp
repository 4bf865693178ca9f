// The installation members of Installer: they run on the install thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "DeltaBasis.h"
#include "HasExtensionPredicate.h"
#include "InstallThread.h"
#include "InstallTools.h"
#include "Installer.h"
#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "basictools/process.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/InstallRequest.h"
#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/linux/IPCClient_linux.h"

namespace Norvane::UpdateManager
{

namespace fs = boost::filesystem;

const std::string Installer::kDiskImageExtension = ".dmg";
const std::string Installer::kPackageExtension = "pkg";
const std::string Installer::kHelperToolName = "UpdaterHelper";
const std::string Installer::kHelperClientName = "updater";

namespace
{

constexpr int kHelperAttempts = 5;
constexpr std::chrono::milliseconds kHelperPause{100};
const std::string kSuccessReply = "ok";

template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("install", level, args...);
}

// An open file, closed when it goes.
class OpenFile
{
public:
    // Opens path for reading without following a link at its end; Get() is -1 (and errno
    // tells why) unless it is a regular file.
    explicit OpenFile(const std::string& path)
        : mDescriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))
    {
        struct stat info
        {
        };
        if (mDescriptor >= 0 && (::fstat(mDescriptor, &info) != 0 || !S_ISREG(info.st_mode)))
        {
            ::close(mDescriptor);
            mDescriptor = -1;
            errno = EINVAL;
        }
    }
    ~OpenFile()
    {
        if (mDescriptor >= 0)
        {
            ::close(mDescriptor);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int Get() const { return mDescriptor; }

private:
    int mDescriptor;
};

}  // namespace

void Installer::StartInstall()
{
    CSingleton<InstallThread>::getInstance()->ScheduleInstall(this);
}

void Installer::ExitInstall()
{
    CSingleton<InstallThread>::getInstance()->ExitAndJoin();
}

void Installer::Run()
{
    Log(ELogLevel::kInfo, "Run ", mFile.string());
    mProgress = -1.0;
    try
    {
        if (!fs::exists(mFile))
        {
            Log(ELogLevel::kError, mFile, " does not exist");
            SetStatus(kUpdateNeeded);
            return;
        }
        std::string package = mFile.string();
        fs::path mountPoint;
        bool mounted = false;
        // Held until the image is unmounted again (or the thread leaves this function).
        MountPointLock mountLock;
        if (mFile.extension().string() == kDiskImageExtension)
        {
            mountPoint = FindAvailableVolume(InstallTools::Current().mMountBase, mountLock);
            {
                const CTiming timing("Mount", true);
                mounted = MountVolume(mFile, mountPoint);
            }
            if (mounted)
            {
                package = FindFileWithExtension(mountPoint, kPackageExtension);
            }
            else
            {
                Log(ELogLevel::kInfo, mountPoint,
                    " has not been mounted. Opening the dmg so that the user can install anyway.");
            }
        }
        if (!package.empty() && fs::exists(package) && OpenInstaller(package, mSilent))
        {
            // Before the status says so: the window removes the download once it is complete.
            if (!mBasisFile.empty())
            {
                DeltaBasis::Keep(mFile, mBasisFile);
            }
            SetStatus(kInstallComplete);
        }
        else
        {
            Log(ELogLevel::kError, "Error during install of ", mFile.string());
            SetStatus(kError);
        }
        if (mounted && fs::exists(mountPoint))
        {
            const CTiming timing("Unmount", true);
            UnmountVolume(mountPoint);
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Log(ELogLevel::kError, "Failed to run installer: ", e.what());
    }
}

fs::path Installer::FindAvailableVolume(const fs::path& base, MountPointLock& lock)
{
    fs::path candidate = base;
    for (unsigned n = 1;; ++n)
    {
        const bool exists = fs::exists(fs::symlink_status(candidate));
        if (lock.TryLock(candidate))
        {
            if (!exists)
            {
                return candidate;
            }
            // The mount tool removes its mount point when it unmounts: an existing one that no
            // live updater holds is a mount that a killed updater left behind.
            Log(ELogLevel::kWarning, "Unmounting ", candidate,
                ", left mounted by an updater that is gone");
            UnmountVolume(candidate);
            if (!fs::exists(fs::symlink_status(candidate)))
            {
                return candidate;
            }
            lock.Unlock();
        }
        else if (!exists && !fs::exists(fs::symlink_status(candidate.string() + ".lock")))
        {
            // No lock file can be made there: mounting goes on without one, as the mount
            // tool's own errors will tell whether the folder is usable at all.
            return candidate;
        }
        candidate = base.string() + "-" + std::to_string(n);
    }
}

bool Installer::MountVolume(const fs::path& image, const fs::path& mountPoint)
{
    Log(ELogLevel::kInfo, "Mounting installer.");
    try
    {
        if (!fs::exists(image) || !fs::is_regular_file(image))
        {
            Log(ELogLevel::kError, image, " is not a valid file and cannot be mounted");
            return false;
        }
        if (fs::exists(mountPoint))
        {
            Log(ELogLevel::kError, "The target directory ", mountPoint, " already exists ");
            return false;
        }
        const std::vector<std::string> command = {InstallTools::Current().mDiskImageTool, "attach",
                                                  image.string(), "-mountpoint",
                                                  mountPoint.string()};
        Log(ELogLevel::kDebug, InstallTools::JoinForLog(command));
        const int returned = RunProgram(command);
        Log(ELogLevel::kDebug, "Returned ", returned);
        if (returned != 0 || !fs::exists(mountPoint))
        {
            Log(ELogLevel::kError, "Failed to mount ", mountPoint, " (returned ", returned, ")");
            return false;
        }
        Log(ELogLevel::kDebug, mountPoint, " has been succesfully mounted.");
        return true;
    }
    catch (const fs::filesystem_error& e)
    {
        Log(ELogLevel::kError, "Failed to mount volume for installer: ", e.what());
        return false;
    }
}

void Installer::UnmountVolume(const fs::path& mountPoint)
{
    try
    {
        if (!fs::exists(mountPoint))
        {
            Log(ELogLevel::kError, "Cannot unmount ", mountPoint,
                " because the directory does not exist");
            return;
        }
        const int returned =
            RunProgram({InstallTools::Current().mDiskImageTool, "detach", mountPoint.string()});
        if (returned != 0 || fs::exists(mountPoint))
        {
            Log(ELogLevel::kError, "Could not unmount ", mountPoint, " (returned ", returned, ")");
        }
        else
        {
            Log(ELogLevel::kDebug, mountPoint, " unmounted succesfully");
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Log(ELogLevel::kError, "Failed to unmount", mountPoint, ": ", e.what());
    }
}

std::string Installer::FindFileWithExtension(const fs::path& directory,
                                             const std::string& extension)
{
    std::string result;
    try
    {
        if (!fs::exists(directory))
        {
            return result;
        }
        const HasExtensionPredicate hasExtension(extension);
        for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        {
            if (hasExtension(entry))
            {
                result = entry.path().string();
                break;
            }
        }
    }
    catch (const fs::filesystem_error& e)
    {
        CSingleton<CLog>::getInstance()->buildLog(
            "update_manager", ELogLevel::kError, "Error when trying to find file with extension ",
            extension, " in directory ", directory, " : ", e.what());
    }
    return result;
}

bool Installer::OpenInstaller(const std::string& path, bool silent)
{
    Log(ELogLevel::kInfo, "Open", silent ? " silent" : "", " installer ", path);
    const InstallTools::Settings& tools = InstallTools::Current();
    if (silent)
    {
        // The helper reads the package from the descriptor sent with the request, never from
        // the path: root may not be allowed into the user's mount of the image at all, and what
        // the path names could change before the helper looks.
        const OpenFile package(path);
        if (package.Get() < 0)
        {
            Log(ELogLevel::kError, "Cannot open the package ", path, ": ", std::strerror(errno));
            return false;
        }
        std::map<std::string, int> descriptors = {{IPC::kPropertyPackage, package.Get()}};
        const OpenFile signature(path + IPC::PackageSignature::kSuffix);
        if (signature.Get() >= 0)
        {
            descriptors.emplace(IPC::kPropertySignature, signature.Get());
        }
        else if (!IPC::PackageSignature::BuiltInKeys().empty())
        {
            // The helper checks the signature on a copy of its own, and only that check counts:
            // checking it here as well read the whole package a second time for nothing. A
            // package that carries no signature at all is refused here, so that the helper (or
            // a password prompt) is never asked for it, and the log says why.
            Log(ELogLevel::kError, "Not installing ", path, ": the package has no signature");
            return false;
        }
        // The helper splits the request into words itself, with the same code that builds it.
        const std::string command = IPC::InstallRequest::Command(tools.mPackageInstaller, path);
        if (command.empty())
        {
            Log(ELogLevel::kError, "Cannot ask the helper to install ", path,
                ": the helper takes no such path");
            return false;
        }
        return ExecuteWithPriviledges(command, descriptors);
    }
    const std::vector<std::string> command = {tools.mOpenTool, path};
    Log(ELogLevel::kDebug, InstallTools::JoinForLog(command));
    RunProgram(command);
    return true;
}

bool Installer::ExecuteWithPriviledges(const std::string& command,
                                       const std::map<std::string, int>& descriptors)
{
    const std::string label = IPC::kMacDomainName + kHelperToolName;
    const InstallTools::Settings& tools = InstallTools::Current();
    std::optional<CTiming> timing;
    timing.emplace("Helper request", true);
    if (!tools.mAuthorize || !tools.mAuthorize(label))
    {
        Log(ELogLevel::kError, "The helper tool ", label, " is not available");
        return false;
    }
    const std::chrono::milliseconds timeout = tools.mHelperReplyTimeout;
    IPC::IPCClient client(kHelperClientName, kHelperToolName,
                          static_cast<std::uint32_t>(timeout.count()), true);
    timing.reset();
    timing.emplace("Install", true);
    IPC::IPCErrorCode code(IPC::UnknownError, std::string());
    std::string reply;
    bool unanswered = false;
    for (int attempt = 0; attempt < kHelperAttempts && code && !unanswered; ++attempt)
    {
        const auto sent = std::chrono::steady_clock::now();
        code = client.SyncSendWithDescriptors(IPC::InstallRequest::kRunPrefix + command,
                                              descriptors, reply);
        // A request that was taken and never answered may still be installing: it is not sent
        // a second time.
        unanswered =
            code && timeout.count() > 0 && std::chrono::steady_clock::now() - sent >= timeout;
        if (code && !unanswered)
        {
            // Only a failed request is retried, after a pause.
            std::this_thread::sleep_for(kHelperPause);
        }
    }
    timing.reset();
    if (unanswered)
    {
        Log(ELogLevel::kError, "The helper tool did not answer within ", timeout.count(), " ms");
    }
    else if (code)
    {
        Log(ELogLevel::kError, "The helper tool could not be reached: ", code.GetErrorMessage());
    }
    else if (reply != kSuccessReply)
    {
        Log(ELogLevel::kError, "The helper tool answered: ", reply);
    }
    return !code && reply == kSuccessReply;
}

}  // namespace Norvane::UpdateManager
