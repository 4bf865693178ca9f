/*
 * Serves the helper's requests. AllowsPeer filters connections as they are accepted; HandleRequest
 * or Process then checks the client again with IsClient and passes the message to Carry. Carry
 * answers version requests, or parses an install request and hands it to Install. Install loads
 * the trusted keys, stages a copy of the package from the client's descriptor through
 * PackageCheck, checks the copy and runs the installer on it through RunCommand, whose output is
 * logged afterwards. mStopping is shared with StopRunning on other threads and makes an installer
 * run end or not start.
 */
#include "HelperService.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include "LogText.h"
#include "PackageCheck.h"
#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "basictools/process.h"
#include "helper/HelperRecord.h"
#include "helper/linux/PolkitCheck.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/InstallRequest.h"
#include "interprocess/src/PackageSignature.h"

namespace Norvane::Helper
{

// The link's vocabulary (dictionary, property names, frame, service path).
using namespace IPC;
namespace
{

// Every line of this file goes to the logger under the "helper" category, with the arguments
// passed on as given.
template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("helper", level, args...);
}

}  // namespace

HelperService::HelperService(std::string recordFile, std::string packageInstaller,
                             std::string buildId, std::chrono::seconds installerTimeLimit,
                             std::string trustedKeysFile, std::string stagingRoot, Policy policy)
    : mRecordFile(std::move(recordFile)),
      mPackageInstaller(std::move(packageInstaller)),
      mBuildId(std::move(buildId)),
      mInstallerTimeLimit(installerTimeLimit),
      mTrustedKeysFile(std::move(trustedKeysFile)),
      mStagingRoot(std::move(stagingRoot)),
      mPolicy(policy)
{
}

bool HelperService::AllowsPeer(const IPCServer::Peer& peer)
{
    HelperRecord record;
    // The record is read afresh for each connection, so a record rewritten by a new installation
    // applies at once. When the record cannot be read, only root and the session program pass.
    if (peer.mUid == 0 || (record.Load(mRecordFile) && record.GetClientUid() == peer.mUid) ||
        IsSessionProgram(HelperBlessing::ExecutableOf(peer.mPid)))
    {
        return true;
    }
    // A storm of connections must not turn into a storm of log lines.
    const auto now = std::chrono::steady_clock::now();
    // A one-second window starts at the first refusal after the previous window ended, and its
    // counter restarts with it.
    if (now - mRefusalSecond >= std::chrono::seconds(1))
    {
        mRefusalSecond = now;
        mRefusalsLogged = 0;
    }
    // Beyond kRefusalLinesPerSecond refusals in one window, only a count is kept. With 15 refusals
    // in one second, 10 are logged and the next logged refusal adds "(and 5 more clients ...)".
    if (mRefusalsLogged >= kRefusalLinesPerSecond)
    {
        ++mRefusalsUnlogged;
        return false;
    }
    ++mRefusalsLogged;
    const std::string unlogged =
        mRefusalsUnlogged == 0
            ? std::string()
            : " (and " + std::to_string(mRefusalsUnlogged) + " more clients since the last report)";
    // Cleared once reported, so each left-out refusal is counted in exactly one line.
    mRefusalsUnlogged = 0;
    Log(ELogLevel::kWarning, "Refused client pid ", peer.mPid, " uid ", peer.mUid, " program ",
        LogText::Escape(HelperBlessing::ExecutableOf(peer.mPid)), unlogged);
    return false;
}

bool HelperService::IsSessionProgram(const std::string& executable) const
{
    // The emptiness test keeps an empty executable name from matching when no session program is
    // configured.
    return !mPolicy.mSessionClients.mProgram.empty() &&
           executable == mPolicy.mSessionClients.mProgram;
}

bool HelperService::IsClient(const IPCServer::Peer& peer) const
{
    const std::string executable = HelperBlessing::ExecutableOf(peer.mPid);
    HelperRecord record;
    // A record that fails to load counts as not recorded, so the process can still pass as a
    // session client.
    const bool recorded = record.Load(mRecordFile) && record.Allows(peer.mUid, executable);
    if (!recorded && !IsSessionProgram(executable))
    {
        Log(ELogLevel::kWarning, "Refused client pid ", peer.mPid, " uid ", peer.mUid, " program ",
            LogText::Escape(executable));
        return false;
    }
    // A process that connected with one program and runs another now (it started a program
    // after connecting, or handed its connection to a process that did) is not served; nor is
    // another process that got the pid since.
    IPCServer::Peer now;
    // A peer without a program inode from its connection is refused. Otherwise the program's
    // device and inode and the process's start time are read again now, and each must equal the
    // value taken at connection.
    if (peer.mProgramInode == 0 || !IPCServer::ReadProgramIdentity(peer.mPid, now) ||
        now.mProgramDevice != peer.mProgramDevice || now.mProgramInode != peer.mProgramInode ||
        now.mStartTime != peer.mStartTime)
    {
        Log(ELogLevel::kWarning, "Refused client pid ", peer.mPid, " uid ", peer.mUid, " program ",
            LogText::Escape(executable), ": not the program that connected");
        return false;
    }
    // Recorded clients need no polkit answer; only session clients reach the check below.
    if (recorded)
    {
        return true;
    }
    // Asked with every request, never with a dialog: polkit's answer may change (the session
    // becomes inactive, a rule changes).
    const SessionClients& session = mPolicy.mSessionClients;
    std::string reason;
    // pkcheck is given the pid with its start time and uid, the configured deadline and the stop
    // flag; reason says why it refused.
    if (!PolkitCheck::Authorizes(session.mPkcheck, session.mAction,
                                 {peer.mPid, peer.mStartTime, peer.mUid}, session.mPkcheckDeadline,
                                 &mStopping, reason))
    {
        Log(ELogLevel::kWarning, "Refused client pid ", peer.mPid, " uid ", peer.mUid, " program ",
            LogText::Escape(executable), ": ", reason);
        return false;
    }
    return true;
}

IPCDictionary HelperService::HandleRequest(const IPCDictionary& request,
                                           const IPCServer::Peer& peer) const
{
    IPCDictionary reply;
    if (!IsClient(peer))
    {
        reply.SetData(kPropertyMessage, std::string(kRefused) + "client not allowed");
        return reply;
    }
    // Only now is the client's own text logged, and escaped, so that nobody else can write
    // lines into root's log.
    const std::string* message = request.GetData(kPropertyMessage);
    const std::string* source = request.GetString(kPropertySource);
    Log(ELogLevel::kInfo, "Request from \"", LogText::Escape(source ? *source : std::string()),
        "\" (pid ", peer.mPid, ", uid ", peer.mUid, ")");
    // A request without a message is answered as refused rather than dropped, so every reply
    // carries a message.
    reply.SetData(kPropertyMessage,
                  message ? Carry(request, *message, peer) : std::string(kRefused) + "no message");
    return reply;
}

std::string HelperService::Process(const std::string& message, const IPCServer::Peer& peer) const
{
    if (!IsClient(peer))
    {
        return std::string(kRefused) + "client not allowed";
    }
    // The text is wrapped in a dictionary with an empty source, so Carry and Install see the same
    // kind of input as from HandleRequest.
    return Carry(CreateMessage(std::string(), message), message, peer);
}

std::string HelperService::Carry(const IPCDictionary& request, const std::string& message,
                                 const IPCServer::Peer& peer) const
{
    // The version is answered before any parsing, to every client that passed IsClient.
    if (message == HelperBlessing::kVersionRequest)
    {
        return mBuildId;
    }
    std::vector<std::string> words;
    std::string reason;
    // Parse reports a refusal through reason alone. On success, words is the installer's argument
    // vector with the package path as its last word; that path is used below for the log and then
    // replaced by the copy's path.
    InstallRequest::Parse(message, mPackageInstaller, words, reason);
    if (!reason.empty())
    {
        Log(ELogLevel::kWarning, "Refused request of pid ", peer.mPid, ": ",
            LogText::Escape(reason));
        return std::string(kRefused) + reason;
    }
    return Install(std::move(words), request, peer);
}

std::string HelperService::Install(std::vector<std::string> words, const IPCDictionary& request,
                                   const IPCServer::Peer& peer) const
{
    const int package = request.GetDescriptor(kPropertyPackage);
    if (package < 0)
    {
        Log(ELogLevel::kWarning, "Refused request of pid ", peer.mPid,
            ": the package was not sent as a descriptor");
        return std::string(kRefused) + "the package was not sent";
    }
    if (mPolicy.mAllowUnsigned)
    {
        Log(ELogLevel::kWarning,
            "This helper is a developer's build that installs unsigned "
            "packages when it trusts no key");
    }
    // The keys are read before anything is copied: without them nothing is installed.
    struct stat info
    {
    };
    // Only an unset name or a missing file counts as keyless. Any other lstat failure, such as
    // denied access, leads on to reading the file; that read then fails and refuses the request
    // rather than installing unsigned.
    const bool keyless = mTrustedKeysFile.empty() ||
                         (::lstat(mTrustedKeysFile.c_str(), &info) != 0 && errno == ENOENT);
    PackageSignature keys;
    if (keyless && !mPolicy.mAllowUnsigned)
    {
        Log(ELogLevel::kError, "Refused request of pid ", peer.mPid,
            ": no trusted key in this build (no file ", mTrustedKeysFile, ")");
        return std::string(kRefused) + "no trusted key in this build";
    }
    if (!keyless)
    {
        std::ifstream input(mTrustedKeysFile, std::ios::binary);
        std::ostringstream text;
        text << input.rdbuf();
        // The whole file is read into memory and handed to LoadKeys; a read failure or keys that
        // LoadKeys rejects refuse the request.
        if (!input || !keys.LoadKeys(text.str()))
        {
            Log(ELogLevel::kError, "Refused request of pid ", peer.mPid,
                ": the trusted keys cannot be read from ", mTrustedKeysFile);
            return std::string(kRefused) + "the trusted keys cannot be read";
        }
    }
    PackageCheck check(mStagingRoot, mStopping, mPolicy.mCopyLimits);
    std::string reason;
    // Without a key nothing reads the signature.
    const int signature = keyless ? -1 : request.GetDescriptor(kPropertySignature);
    // Stage copies from the client's descriptor into mStagingRoot and is given mStopping and the
    // copy limits; on failure, reason already says why.
    if (!check.Stage(package, signature, words.back(), reason))
    {
        return std::string(kRefused) + reason;
    }
    Log(ELogLevel::kInfo, "Copied the package sent by pid ", peer.mPid, " (",
        LogText::Escape(words.back()), ") ",
        check.StagedInMemory() ? std::string("into memory") : "to " + check.StagedPackage());
    if (keyless)
    {
        Log(ELogLevel::kWarning, "No trusted key is configured: installing ",
            LogText::Escape(words.back()), " without checking its signature");
    }
    else if (!check.Check(keys, reason))
    {
        return std::string(kRefused) + reason;
    }
    // The installer gets the copy, which the client cannot change any more; the copy goes
    // when check does, after the installer has ended.
    words.back() = check.StagedPackage();
    const CTiming timing("Package installer", true);
    // The installer's output goes to a file in the staging folder, and the check's tool descriptor
    // becomes the installer's descriptor 3.
    return RunCommand(words, check.Folder() + "/installer.output", check.ToolDescriptor());
}

void HelperService::RemoveStaleCopies() const
{
    namespace fs = boost::filesystem;
    // A folder whose name does not tell its maker is left until no request could still be
    // using it: the installer's time limit, with room for the copy and the checks.
    const std::time_t unknownAfter =
        std::time(nullptr) - static_cast<std::time_t>(mInstallerTimeLimit.count()) - 3600;
    boost::system::error_code error;
    // The loop ends at the first iteration error, leaving later entries for the next call.
    for (fs::directory_iterator entry(mStagingRoot, error), end; !error && entry != end;
         entry.increment(error))
    {
        const std::string name = entry->path().filename().string();
        if (name.rfind(PackageCheck::kFolderPrefix, 0) != 0)
        {
            continue;
        }
        // Another helper may still serve: one of another build being replaced, or of another
        // staging folder's user. Its requests stay.
        const PackageCheck::Maker maker = PackageCheck::MakerOf(name);
        if (maker == PackageCheck::Maker::kRunning)
        {
            continue;
        }
        boost::system::error_code ageError;
        // A folder whose age cannot be read is kept, as is one written after the cutoff. Any other
        // maker that is not running has its folder removed.
        if (maker == PackageCheck::Maker::kUnknown &&
            (fs::last_write_time(entry->path(), ageError) > unknownAfter || ageError))
        {
            continue;
        }
        boost::system::error_code removal;
        fs::remove_all(entry->path(), removal);
        // Each removal is logged, as an error when remove_all reported one.
        Log(removal ? ELogLevel::kError : ELogLevel::kInfo,
            removal ? "Cannot remove the stale copy " : "Removed the stale copy ",
            entry->path().string());
    }
}

void HelperService::LogInstallerOutput(const std::string& outputFile)
{
    std::ifstream input(outputFile, std::ios::binary);
    std::string text(kInstallerOutputLimit, '\0');
    // Reads at most kInstallerOutputLimit (1 MiB) bytes and shrinks the buffer to what was read; a
    // last line cut by the limit is still logged.
    input.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(input.gcount()));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        Log(ELogLevel::kInfo, "Package installer: ", LogText::Escape(line));
    }
    // A short read leaves the stream in eof and fail state; clear lets seekg and tellg find the
    // file's full size.
    input.clear();
    input.seekg(0, std::ios::end);
    const std::streamoff size = input.tellg();
    // For 1,500,000 bytes of output, 1,048,576 are logged and 451,424 are reported as not logged.
    // A file that cannot be opened gives tellg -1 and no warning.
    if (size > static_cast<std::streamoff>(text.size()))
    {
        Log(ELogLevel::kWarning,
            "Package installer: ", size - static_cast<std::streamoff>(text.size()),
            " more bytes of output not logged");
    }
}

std::string HelperService::RunCommand(const std::vector<std::string>& words,
                                      const std::string& outputFile, int package) const
{
    // Checked before starting, so a stopping helper launches nothing; a stop during the run is
    // reported as kRunStopped below.
    if (mStopping.load())
    {
        Log(ELogLevel::kWarning, "Not running the package installer: the helper is stopping");
        return "failed: the helper is stopping";
    }
    Log(ELogLevel::kInfo, "Running ", mPackageInstaller, " for ", LogText::Escape(words.back()));
    // The run is bounded by the time limit and watches the stop flag; the output file and the
    // passed descriptor are set on top of the isolated options.
    RunOptions options = IsolatedRunOptions(mInstallerTimeLimit, &mStopping);
    options.mOutputFile = outputFile;
    options.mPassedDescriptor = package;
    std::string error;
    const int status = RunProgram(words, options, &error);
    // The output is logged whatever the outcome, including timeouts and stops.
    LogInstallerOutput(outputFile);
    if (status == kRunTimedOut)
    {
        Log(ELogLevel::kError, "Package installer killed after the time limit of ",
            mInstallerTimeLimit.count(), " s");
        return "failed: time limit of " + std::to_string(mInstallerTimeLimit.count()) +
               " s reached";
    }
    if (status == kRunStopped)
    {
        Log(ELogLevel::kError, "Package installer killed: the helper is stopping");
        return "failed: the helper is stopping";
    }
    if (status < 0)
    {
        Log(ELogLevel::kError, "Cannot run the package installer: ", error);
        return "failed: cannot run the package installer";
    }
    // A normal exit answers "ok" only for status 0; any other status, or a terminating signal, is
    // reported with its number.
    if (WIFEXITED(status))
    {
        Log(ELogLevel::kInfo, "Package installer exited with status ", WEXITSTATUS(status));
        return WEXITSTATUS(status) == 0
                   ? "ok"
                   : "failed: exit status " + std::to_string(WEXITSTATUS(status));
    }
    Log(ELogLevel::kError, "Package installer ended by signal ", WTERMSIG(status));
    return "failed: signal " + std::to_string(WTERMSIG(status));
}

}  // namespace Norvane::Helper
