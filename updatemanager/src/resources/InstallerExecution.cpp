// The installation members of Installer: they run on the install thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "HasExtensionPredicate.h"
#include "InstallThread.h"
#include "InstallTools.h"
#include "Installer.h"
#include "basictools/logger/CLog.h"
#include "basictools/process.h"
#include "interprocess/src/IPCCommon.h"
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
// Bound of the helper's answer to an installation request: longer than the helper gives the
// package installer (30 minutes) and the package's copy, so that only a helper that never
// answers (a socket whose service does not start) runs into it.
constexpr std::uint32_t kHelperReplyDeadlineMs = 35 * 60 * 1000;
const std::string kRunRequest = "run ";
const std::string kSuccessReply = "ok";

template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("install", level, args...);
}

// With keys built in, a package that none of them signed is not handed to the helper, and the
// log says why. The helper checks again on a copy of its own: that check is the one that counts.
bool CheckSignature(const std::string& package)
{
    const std::string keys = IPC::PackageSignature::BuiltInKeys();
    if (keys.empty())
    {
        return true;
    }
    IPC::PackageSignature signature;
    std::string reason;
    if (!signature.LoadKeys(keys) || !signature.VerifyFile(package, reason))
    {
        Log(ELogLevel::kError, "Not installing ", package, ": ",
            reason.empty() ? std::string("the trusted keys cannot be read") : reason);
        return false;
    }
    return true;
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
        if (mFile.extension().string() == kDiskImageExtension)
        {
            mountPoint = FindAvailableVolume(InstallTools::Current().mMountBase);
            mounted = MountVolume(mFile, mountPoint);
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
            SetStatus(kInstallComplete);
        }
        else
        {
            Log(ELogLevel::kError, "Error during install of ", mFile.string());
            SetStatus(kError);
        }
        if (mounted && fs::exists(mountPoint))
        {
            UnmountVolume(mountPoint);
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Log(ELogLevel::kError, "Failed to run installer: ", e.what());
    }
}

fs::path Installer::FindAvailableVolume(const fs::path& base)
{
    fs::path candidate = base;
    for (unsigned n = 1; fs::exists(fs::symlink_status(candidate)); ++n)
    {
        candidate = base.string() + "-" + std::to_string(n);
    }
    return candidate;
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
        if (!CheckSignature(path))
        {
            return false;
        }
        // The helper reads the package from the descriptor sent with the request, never from
        // the path: root may not be allowed into the user's mount of the image at all, and what
        // the path names could change after this check.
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
        // The helper splits the line into words itself; quoting keeps the path one word
        // whatever it holds.
        return ExecuteWithPriviledges(tools.mPackageInstaller + " -verboseR -target / -pkg " +
                                          InstallTools::QuoteForShell(path),
                                      descriptors);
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
    if (!tools.mAuthorize || !tools.mAuthorize(label))
    {
        Log(ELogLevel::kError, "The helper tool ", label, " is not available");
        return false;
    }
    IPC::IPCClient client(kHelperClientName, kHelperToolName, kHelperReplyDeadlineMs, true);
    IPC::IPCErrorCode code(IPC::UnknownError, std::string());
    std::string reply;
    // A helper that could not be reached is tried again; one that let the deadline pass is not.
    for (int attempt = 0; attempt < kHelperAttempts && code && code.GetValue() != IPC::Timeout;
         ++attempt)
    {
        code = client.SyncSendWithDescriptors(kRunRequest + command, descriptors, reply);
        std::this_thread::sleep_for(kHelperPause);
    }
    if (code)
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
