#include "PackageCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "LogText.h"
#include "basictools/logger/CLog.h"
#include "basictools/process.h"

namespace Norvane::IPC
{
namespace
{

const char* const kDpkg = "/usr/bin/dpkg";
const char* const kDpkgDeb = "/usr/bin/dpkg-deb";
const char* const kDpkgQuery = "/usr/bin/dpkg-query";
// dpkg's own tools answer in well under a second; this only bounds a hung one.
constexpr std::chrono::seconds kToolTimeLimit{60};
constexpr std::size_t kCopyBlock = 1 << 20;

template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("helper", level, args...);
}

// What a sent descriptor reads, as far as fstat tells. A file of another user's FUSE mount
// (mounted without allow_root) may be read through a descriptor that the user opened, but root
// may not stat it: its kind then shows only when it is read (a directory, pipe or path-only
// descriptor fails to read with an error of its own).
enum class Kind
{
    kRegular,
    kOther,
    kUnknown,
};

Kind KindOf(int descriptor, struct stat& info)
{
    if (descriptor < 0)
    {
        return Kind::kOther;
    }
    if (::fstat(descriptor, &info) != 0)
    {
        return errno == EACCES ? Kind::kUnknown : Kind::kOther;
    }
    return S_ISREG(info.st_mode) ? Kind::kRegular : Kind::kOther;
}

// True when a read failed because the descriptor reads no regular file.
bool ReadsNoFile(int error)
{
    return error == EISDIR || error == ESPIPE || error == EBADF || error == EINVAL ||
           error == ENXIO;
}

std::string FirstLine(const std::string& file)
{
    std::ifstream input(file);
    std::string line;
    std::getline(input, line);
    return line;
}

// Debian package names: lower-case letters, digits and "+-.", beginning with a letter or digit.
bool IsPackageName(const std::string& name)
{
    if (name.size() < 2 || !std::isalnum(static_cast<unsigned char>(name[0])))
    {
        return false;
    }
    for (const char c : name)
    {
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
        {
            return false;
        }
    }
    return true;
}

// Debian versions: letters, digits and ".+~:-", beginning with a letter or digit.
bool IsVersion(const std::string& version)
{
    if (version.empty() || !std::isalnum(static_cast<unsigned char>(version[0])))
    {
        return false;
    }
    for (const char c : version)
    {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '~' ||
              c == ':' || c == '-'))
        {
            return false;
        }
    }
    return true;
}

}  // namespace

PackageCheck::PackageCheck(std::string stagingRoot, const std::atomic<bool>& stop, Limits limits)
    : mStagingRoot(std::move(stagingRoot)), mStop(stop), mLimits(limits)
{
}

PackageCheck::~PackageCheck()
{
    if (mStagedDescriptor >= 0)
    {
        ::close(mStagedDescriptor);
    }
    if (!mFolder.empty())
    {
        boost::system::error_code error;
        boost::filesystem::remove_all(mFolder, error);
        if (error)
        {
            Log(ELogLevel::kError, "Cannot remove the staging folder ", mFolder, ": ",
                error.message());
        }
    }
}

bool PackageCheck::Stage(int package, const std::string& name, std::string& reason)
{
    mClientName = name;
    struct stat info
    {
    };
    const Kind kind = KindOf(package, info);
    if (kind == Kind::kOther)
    {
        reason = "the package is not a regular file";
    }
    else if (MakeStagingFolder(reason))
    {
        Copy(package, kind == Kind::kRegular ? info.st_size : -1, reason);
    }
    if (!reason.empty())
    {
        Log(ELogLevel::kWarning, "Refused package ", LogText::Escape(mClientName), ": ", reason);
        return false;
    }
    return true;
}

bool PackageCheck::Check(int signatureDescriptor, const PackageSignature& keys, std::string& reason)
{
    std::string signature;
    bool checked = ReadSignature(signatureDescriptor, signature, reason);
    if (checked && !keys.VerifyDescriptor(mStagedDescriptor, signature))
    {
        reason = "the signature does not match the package";
        checked = false;
    }
    checked = checked && ReadFields(reason) && CheckVersion(reason);
    if (!checked)
    {
        Log(ELogLevel::kWarning, "Refused package ", LogText::Escape(mClientName), ": ", reason);
        return false;
    }
    Log(ELogLevel::kInfo, "Package ", mName, " ", mVersion, " is signed by a trusted key");
    return true;
}

bool PackageCheck::MakeStagingFolder(std::string& reason)
{
    reason = "the package cannot be staged";
    if (::mkdir(mStagingRoot.c_str(), 0700) != 0 && errno != EEXIST)
    {
        Log(ELogLevel::kError, "Cannot make ", mStagingRoot, ": ", std::strerror(errno));
        return false;
    }
    struct stat info
    {
    };
    if (::lstat(mStagingRoot.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    {
        Log(ELogLevel::kError, "The staging folder ", mStagingRoot,
            " must be a directory of the helper's user that nobody else may enter");
        return false;
    }
    std::string pattern = mStagingRoot + "/" + kFolderPrefix + "XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr)
    {
        Log(ELogLevel::kError, "Cannot make a staging folder in ", mStagingRoot, ": ",
            std::strerror(errno));
        return false;
    }
    mFolder = pattern;
    reason.clear();
    return true;
}

bool PackageCheck::Copy(int source, off_t size, std::string& reason)
{
    struct statvfs space
    {
    };
    // The copy may use the space left to ordinary users, never root's reserve, and leaves the
    // free-space reserve on top of that. A package whose size cannot be read first is measured
    // as it is copied.
    if (::statvfs(mFolder.c_str(), &space) != 0)
    {
        reason = "the package cannot be staged";
        return false;
    }
    const auto available = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
    const unsigned long long room =
        available > mLimits.mFreeSpaceReserve ? available - mLimits.mFreeSpaceReserve : 0;
    const std::string tooLarge = "the package is larger than the limit of " +
                                 std::to_string(mLimits.mMaxPackageSize) + " bytes";
    const char* const noRoom = "the package does not fit in the staging folder";
    if (size >= 0 && static_cast<unsigned long long>(size) > mLimits.mMaxPackageSize)
    {
        reason = tooLarge;
        return false;
    }
    if (size >= 0 && static_cast<unsigned long long>(size) > room)
    {
        reason = noRoom;
        return false;
    }
    mStagedPackage = mFolder + "/package.deb";
    mStagedDescriptor =
        ::open(mStagedPackage.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    reason = mStagedDescriptor >= 0 ? std::string() : "the package cannot be staged";
    std::vector<char> buffer(kCopyBlock);
    // The client shares the descriptor's offset: the copy keeps an offset of its own.
    off_t offset = 0;
    while (reason.empty())
    {
        if (mStop.load())
        {
            reason = "the package cannot be staged";
            break;
        }
        const ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            reason = ReadsNoFile(errno) ? "the package is not a regular file"
                                        : "the package cannot be staged";
            break;
        }
        if (got == 0)
        {
            break;
        }
        offset += got;
        if (static_cast<unsigned long long>(offset) > mLimits.mMaxPackageSize)
        {
            reason = tooLarge;
            break;
        }
        if (static_cast<unsigned long long>(offset) > room)
        {
            reason = noRoom;
            break;
        }
        for (ssize_t written = 0; reason.empty() && written < got;)
        {
            const ssize_t put = ::write(mStagedDescriptor, buffer.data() + written,
                                        static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR)
            {
                continue;
            }
            if (put <= 0)
            {
                reason = "the package cannot be staged";
            }
            written += put > 0 ? put : 0;
        }
    }
    return reason.empty();
}

bool PackageCheck::ReadSignature(int descriptor, std::string& signature, std::string& reason)
{
    if (descriptor < 0)
    {
        reason = "the package is not signed";
        return false;
    }
    struct stat info
    {
    };
    if (KindOf(descriptor, info) == Kind::kOther)
    {
        reason = "the signature is not a regular file";
        return false;
    }
    char bytes[PackageSignature::kSize + 1];
    std::size_t size = 0;
    while (size < sizeof(bytes))
    {
        const ssize_t got =
            ::pread(descriptor, bytes + size, sizeof(bytes) - size, static_cast<off_t>(size));
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0 && ReadsNoFile(errno))
        {
            reason = "the signature is not a regular file";
            return false;
        }
        if (got <= 0)
        {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    if (size != PackageSignature::kSize)
    {
        reason = "the signature is not 64 bytes long";
        return false;
    }
    signature.assign(bytes, size);
    return true;
}

bool PackageCheck::ReadFields(std::string& reason)
{
    const std::string nameFile = mFolder + "/name";
    const std::string versionFile = mFolder + "/version";
    if (RunTool({kDpkgDeb, "--field", mStagedPackage, "Package"}, nameFile) != 0 ||
        RunTool({kDpkgDeb, "--field", mStagedPackage, "Version"}, versionFile) != 0)
    {
        reason = "the package's name and version cannot be read";
        return false;
    }
    mName = FirstLine(nameFile);
    mVersion = FirstLine(versionFile);
    // Both become arguments of dpkg's tools: nothing in them may read as an option.
    if (!IsPackageName(mName) || !IsVersion(mVersion))
    {
        reason = "the package's name or version is not valid";
        return false;
    }
    return true;
}

bool PackageCheck::CheckVersion(std::string& reason)
{
    const std::string installedFile = mFolder + "/installed";
    const int query =
        RunTool({kDpkgQuery, "--show", "--showformat=${db:Status-Status} ${Version}\\n", mName},
                installedFile);
    // dpkg-query exits with 1 for a package that it does not know.
    if (query == 1)
    {
        return true;
    }
    std::istringstream line(FirstLine(installedFile));
    std::string status;
    std::string installed;
    line >> status >> installed;
    if (query != 0)
    {
        reason = "the installed version cannot be read";
        return false;
    }
    if (installed.empty() || status == "not-installed" || status == "config-files")
    {
        return true;
    }
    const int comparison =
        RunTool({kDpkg, "--compare-versions", mVersion, "lt", installed}, mFolder + "/compare");
    if (comparison == 0)
    {
        reason = "version " + mVersion + " is older than the installed version " + installed;
        return false;
    }
    if (comparison != 1)
    {
        reason = "the versions cannot be compared";
        return false;
    }
    return true;
}

int PackageCheck::RunTool(const std::vector<std::string>& arguments,
                          const std::string& outputFile) const
{
    RunOptions options = IsolatedRunOptions(kToolTimeLimit, &mStop);
    options.mOutputFile = outputFile;
    std::string error;
    const int status = RunProgram(arguments, options, &error);
    if (status < 0)
    {
        Log(ELogLevel::kError, "Cannot run ", arguments[0], ": ",
            error.empty() ? std::string("killed") : error);
        return -1;
    }
    return ExitCodeOf(status);
}

}  // namespace Norvane::IPC
