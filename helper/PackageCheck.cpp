#include "PackageCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "CopyDigest.h"
#include "LogText.h"
#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "basictools/process.h"
#include "helper/linux/ProcessStartTime.h"

namespace Norvane::Helper
{
namespace
{

const char* const kDpkg = "/usr/bin/dpkg";
const char* const kDpkgDeb = "/usr/bin/dpkg-deb";
const char* const kDpkgQuery = "/usr/bin/dpkg-query";
// dpkg's own tools answer in well under a second; this only bounds a hung one.
constexpr std::chrono::seconds kToolTimeLimit{60};
constexpr std::size_t kCopyBlock = 1 << 20;
// How much of the client's file is read before its cached pages are handed back.
constexpr off_t kDropBlock = 16 << 20;
// How often the wait for the copy looks at its progress and the stop flag.
constexpr int kCopyPollMs = 100;
// While the copy is hashed: how long the hash waits when it has caught up with the copy, and
// how much it hashes before it looks at the copy's progress and the stop flag again.
constexpr int kHashPollMs = 10;
constexpr std::uint64_t kHashSlice = 16 << 20;

// Exit codes of the copy's child process.
enum CopyResult
{
    kCopied = 0,
    kCannotStage = 1,
    kNotARegularFile = 2,
    kDoesNotFit = 3,
    kTooLarge = 4,
};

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

PackageCheck::PackageCheck(std::string stagingRoot, const std::atomic<bool>& stop, Limits limits,
                           std::chrono::milliseconds copyStallLimit)
    : mStagingRoot(std::move(stagingRoot)),
      mStop(stop),
      mCopyStallLimit(copyStallLimit),
      mLimits(limits)
{
}

std::string PackageCheck::ProcessMark(pid_t pid)
{
    unsigned long long startTime = 0;
    return ProcessStartTime::Read(pid, startTime)
               ? std::to_string(pid) + "." + std::to_string(startTime)
               : std::string();
}

PackageCheck::Maker PackageCheck::MakerOf(const std::string& folderName)
{
    const std::string prefix = kFolderPrefix;
    const std::size_t dash = folderName.rfind('-');
    if (folderName.rfind(prefix, 0) != 0 || dash == std::string::npos)
    {
        return Maker::kUnknown;
    }
    const std::string mark = folderName.substr(prefix.size(), dash - prefix.size());
    const std::size_t dot = mark.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == mark.size() ||
        mark.find_first_not_of("0123456789.") != std::string::npos ||
        mark.find('.', dot + 1) != std::string::npos || dot > 9)
    {
        return Maker::kUnknown;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(mark.substr(0, dot)));
    return pid > 0 && ProcessMark(pid) == mark ? Maker::kRunning : Maker::kGone;
}

std::uint64_t PackageCheck::MemoryBound(const Limits& limits)
{
    std::ifstream input("/proc/meminfo");
    std::uint64_t available = 0;
    for (std::string line; std::getline(input, line);)
    {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t kibibytes = 0;
        if (fields >> name >> kibibytes && name == "MemAvailable:")
        {
            available = kibibytes * 1024;
            break;
        }
    }
    return std::min(limits.mMaxMemoryCopy, available / 4);
}

PackageCheck::~PackageCheck()
{
    if (mStagedDescriptor >= 0)
    {
        ::close(mStagedDescriptor);
    }
    if (mToolDescriptor >= 0)
    {
        ::close(mToolDescriptor);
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

bool PackageCheck::Stage(int package, int signature, const std::string& name, std::string& reason)
{
    mClientName = name;
    // Read first, since a statement asks for the copy's digest; its faults are told by Check,
    // after those of the package itself.
    ReadSignature(signature, mSignatureFault);
    std::unique_ptr<CopyDigest> digest;
    if (mIsStatement)
    {
        digest = std::make_unique<CopyDigest>();
    }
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
        const CTiming timing("Package copy", true);
        Copy(package, kind == Kind::kRegular ? info.st_size : -1, digest.get(), reason);
    }
    if (!reason.empty())
    {
        Log(ELogLevel::kWarning, "Refused package ", LogText::Escape(mClientName), ": ", reason);
        return false;
    }
    return true;
}

bool PackageCheck::Check(const PackageSignature& keys, std::string& reason)
{
    reason = mSignatureFault;
    bool checked = reason.empty();
    if (checked)
    {
        const CTiming timing("Package signature", true);
        checked = CheckSignature(keys, reason);
    }
    if (checked)
    {
        const CTiming timing("Package fields", true);
        checked = ReadFields(reason) && CheckVersion(reason);
    }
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
    // The helper's mark in the name lets a later helper tell whether this request is over.
    std::string pattern =
        mStagingRoot + "/" + kFolderPrefix + ProcessMark(::getpid()) + "-" + "XXXXXX";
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

bool PackageCheck::Copy(int source, off_t size, CopyDigest* digest, std::string& reason)
{
    // A package goes into memory when its size is known and within the memory bound, and may
    // not grow past that bound while it is copied. On disk, the copy may use the space left to
    // ordinary users, never root's reserve, and leaves the free-space reserve on top of that. A
    // package whose size cannot be read first is measured as it is copied.
    const unsigned long long memoryBound = MemoryBound(mLimits);
    const bool inMemory = size >= 0 && static_cast<unsigned long long>(size) <= memoryBound;
    unsigned long long room = memoryBound;
    if (!inMemory)
    {
        struct statvfs space
        {
        };
        if (::statvfs(mFolder.c_str(), &space) != 0)
        {
            reason = "the package cannot be staged";
            return false;
        }
        const auto available = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
        room = available > mLimits.mFreeSpaceReserve ? available - mLimits.mFreeSpaceReserve : 0;
    }
    const std::string tooLarge = "the package is larger than the limit of " +
                                 std::to_string(mLimits.mMaxPackageSize) + " bytes";
    const char* const noRoom = inMemory ? "the package does not fit in memory"
                                        : "the package does not fit in the staging folder";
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
    if (!OpenTarget(inMemory))
    {
        reason = "the package cannot be staged";
        return false;
    }
    std::vector<char> buffer(kCopyBlock);
    // The copy runs in a grandchild, in a process group with its parent. A read that the file
    // system's process has taken and never answers holds its reader even against SIGKILL, until
    // that process answers or goes: the parent, which only waits, dies at once, and the reader
    // is left to end (and to be reaped by init) whenever the read does.
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::setpgid(0, 0);
        // Ends with the helper, whatever ends it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const pid_t reader = ::fork();
        if (reader == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::_exit(CopyBlocks(source, mStagedDescriptor, buffer.data(), buffer.size(),
                               mLimits.mMaxPackageSize, room));
        }
        int status = 0;
        while (reader > 0 && ::waitpid(reader, &status, 0) < 0 && errno == EINTR)
        {
        }
        ::_exit(reader > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : kCannotStage);
    }
    if (child > 0)
    {
        // Also here: the kill below may come before the child's own call.
        ::setpgid(child, child);
    }
    const int process = child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1;
    if (process < 0)
    {
        Log(ELogLevel::kError, "Cannot start the copy of the package: ", std::strerror(errno));
        if (child > 0)
        {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        reason = "the package cannot be staged";
        return false;
    }
    // The child's progress shows in the size of the copy, which shares its open file.
    off_t copied = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    std::string killedFor;
    for (;;)
    {
        // The hash keeps up with the copy while there is some of it to hash; else this waits for
        // the copy's end.
        const bool hashBehind =
            digest != nullptr && static_cast<std::uint64_t>(copied) > digest->Bytes();
        pollfd ended{process, POLLIN, 0};
        if (::poll(&ended, 1, hashBehind ? 0 : digest != nullptr ? kHashPollMs : kCopyPollMs) > 0)
        {
            break;
        }
        struct stat info
        {
        };
        const auto now = std::chrono::steady_clock::now();
        if (::fstat(mStagedDescriptor, &info) == 0 && info.st_size != copied)
        {
            copied = info.st_size;
            lastProgress = now;
        }
        // The copy's process writes the file from its start and extends its size only after the
        // bytes below it are in place: everything below the size is final. A failure is kept by
        // the digest and refuses the package when the copy is complete.
        if (digest != nullptr)
        {
            digest->Follow(mStagedDescriptor, static_cast<std::uint64_t>(copied), kHashSlice);
        }
        if (mStop.load())
        {
            killedFor = "the helper is stopping";
        }
        else if (now - lastProgress >= mCopyStallLimit)
        {
            killedFor = "nothing could be read for " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(mCopyStallLimit)
                                .count()) +
                        " ms";
        }
        if (!killedFor.empty())
        {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            break;
        }
    }
    ::close(process);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!killedFor.empty())
    {
        Log(ELogLevel::kError, "Stopped the copy of the package: ", killedFor);
        reason = "the package cannot be read";
        return false;
    }
    switch (ExitCodeOf(status))
    {
        case kCopied:
            if ((mInMemory && !Seal()) || (digest != nullptr && !FinishDigest(*digest)))
            {
                reason = "the package cannot be staged";
                return false;
            }
            reason.clear();
            return true;
        case kNotARegularFile:
            reason = "the package is not a regular file";
            return false;
        case kDoesNotFit:
            reason = noRoom;
            return false;
        case kTooLarge:
            reason = tooLarge;
            return false;
        default:
            reason = "the package cannot be staged";
            return false;
    }
}

bool PackageCheck::OpenTarget(bool inMemory)
{
    if (!inMemory)
    {
        mStagedPackage = mFolder + "/package.deb";
        mStagedDescriptor = ::open(mStagedPackage.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mStagedDescriptor < 0)
        {
            Log(ELogLevel::kError, "Cannot make ", mStagedPackage, ": ", std::strerror(errno));
            return false;
        }
        return true;
    }
    mStagedDescriptor = ::memfd_create("package", MFD_ALLOW_SEALING | MFD_CLOEXEC);
    if (mStagedDescriptor < 0)
    {
        Log(ELogLevel::kError, "Cannot make a memory file: ", std::strerror(errno));
        return false;
    }
    mInMemory = true;
    mStagedPackage = kToolPath;
    return true;
}

bool PackageCheck::Seal()
{
    // The copy's process has ended and nothing maps the file: from here on nobody can write,
    // grow or shrink it, nor take a seal away.
    if (::fcntl(mStagedDescriptor, F_ADD_SEALS,
                F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    {
        Log(ELogLevel::kError,
            "Cannot seal the memory file of the package: ", std::strerror(errno));
        return false;
    }
    // The tools get a descriptor that cannot even ask for a write.
    const std::string self = "/proc/self/fd/" + std::to_string(mStagedDescriptor);
    mToolDescriptor = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (mToolDescriptor < 0)
    {
        Log(ELogLevel::kError,
            "Cannot open the memory file of the package: ", std::strerror(errno));
        return false;
    }
    return true;
}

int PackageCheck::CopyBlocks(int source, int target, char* buffer, std::size_t bufferSize,
                             unsigned long long maxSize, unsigned long long room)
{
    // The client shares the descriptor's offset: the copy keeps an offset of its own.
    off_t offset = 0;
    off_t dropped = 0;
    for (;;)
    {
        const ssize_t got = ::pread(source, buffer, bufferSize, offset);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            return ReadsNoFile(errno) ? kNotARegularFile : kCannotStage;
        }
        if (got == 0)
        {
            ::posix_fadvise(source, dropped, 0, POSIX_FADV_DONTNEED);
            return kCopied;
        }
        offset += got;
        // What was read of the client's file is not read again: its cached pages go back to
        // the system at once, where the copy and the installer's writes reuse them.
        if (offset - dropped >= kDropBlock)
        {
            ::posix_fadvise(source, dropped, offset - dropped, POSIX_FADV_DONTNEED);
            dropped = offset;
        }
        if (static_cast<unsigned long long>(offset) > maxSize)
        {
            return kTooLarge;
        }
        if (static_cast<unsigned long long>(offset) > room)
        {
            return kDoesNotFit;
        }
        for (ssize_t written = 0; written < got;)
        {
            const ssize_t put =
                ::write(target, buffer + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR)
            {
                continue;
            }
            if (put <= 0)
            {
                return kCannotStage;
            }
            written += put;
        }
    }
}

bool PackageCheck::ReadSignature(int descriptor, std::string& reason)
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
    // Either form fits: a raw signature, or a statement of at most its bound (one byte more
    // shows a longer file).
    char bytes[std::max(PackageSignature::kSize, PackageStatement::kMaxSize) + 1];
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
    mSignature.assign(bytes, size);
    if (size == PackageSignature::kSize)
    {
        return true;
    }
    std::string problem;
    mIsStatement = mStatement.Parse(mSignature, problem);
    if (!mIsStatement)
    {
        reason = PackageStatement::MalformedReason(problem);
    }
    return mIsStatement;
}

bool PackageCheck::FinishDigest(CopyDigest& digest)
{
    // The copy is complete (and, in memory, sealed): the hash takes what it has not taken yet.
    struct stat info
    {
    };
    if (::fstat(mStagedDescriptor, &info) != 0 ||
        !digest.Follow(mStagedDescriptor, static_cast<std::uint64_t>(info.st_size), UINT64_MAX) ||
        !digest.Finish(mCopyDigest))
    {
        return false;
    }
    mCopySize = digest.Bytes();
    return true;
}

bool PackageCheck::CheckSignature(const PackageSignature& keys, std::string& reason) const
{
    if (mIsStatement)
    {
        return mStatement.Confirms(keys, mCopySize, mCopyDigest, reason);
    }
    if (!keys.VerifyDescriptor(mStagedDescriptor, mSignature))
    {
        reason = "the signature does not match the package";
        return false;
    }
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
    options.mPassedDescriptor = mToolDescriptor;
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

}  // namespace Norvane::Helper
