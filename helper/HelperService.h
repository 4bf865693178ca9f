#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "helper/IPCServer.h"
#include "helper/PackageCheck.h"
#include "helper/linux/PolkitCheck.h"
#include "interprocess/src/IPCDictionary.h"

namespace Norvane::Helper
{

using IPC::IPCDictionary;

// Clients served without an installation record: a process of any user that runs mProgram,
// when polkit authorises that process for mAction (by default only in an active local session).
struct SessionClients
{
    // Absolute path of the program; empty: no such clients.
    std::string mProgram;
    std::string mAction;
    // The program that asks polkit, and how long it may take.
    std::string mPkcheck = PolkitCheck::kDefaultPkcheck;
    std::chrono::milliseconds mPkcheckDeadline = PolkitCheck::kDefaultDeadline;
};

// What a build lets the helper accept.
struct HelperPolicy
{
    // Packages are installed unsigned when no keys file exists (a developer's build).
    bool mAllowUnsigned = false;
    PackageCopyLimits mCopyLimits;
    // The installed updater of the package, for the helper that the package installs.
    SessionClients mSessionClients;
};

// What the helper tool does with a request: it serves only the clients of its installation
// record (and, in a build that names them, the session clients that polkit authorises) and runs
// only the package installer, with an argument vector.
//
// Requests (the "message" data of the dictionary):
// - "version": answered with the build identity of the running helper;
// - the install request of InstallRequest, for this helper's package installer and an absolute
//   package path, with the package file itself as the open descriptor
//   "package" (and its signature as "signature"): the package is copied from that descriptor
//   into a folder of root's (the path is only a name for the log, never opened), the installer
//   runs on the copy and the answer is "ok" when it exits with status 0;
// anything else, and any request of another client, is answered with a text that is not "ok".
// A client is served only while its process runs the program it ran when it connected.
//
// With a file of trusted keys, a package is installed only when PackageCheck passes the copy
// (signed by a trusted key, not older than the installed version). Without that file every
// package is refused ("no trusted key in this build"), unless the build allows unsigned
// packages (a developer's build): then the copy is installed unchecked. Such a build logs a
// warning at every installation. What widens trust (the keys file, the staging folder, the
// package installer, unsigned installs) is fixed by root's command line and the build, never by
// a request.
//
// The installer gets standard input from /dev/null, a file beside the copy as output and no
// other descriptor; its output then goes into the helper's log line by line, escaped as client
// text is (the package's own scripts write it). A run that passes the time limit is killed and
// answered as failed.
//
// All but StopRunning are called on the server's thread.
class HelperService
{
public:
    // The answer to a request that was not carried out begins with this text.
    static constexpr const char* kRefused = "refused: ";
    // Generous: a package installer may take minutes.
    static constexpr std::chrono::seconds kDefaultInstallerTimeLimit{30 * 60};

    // Private folder (root only) that receives the copies of the packages being checked.
    static constexpr const char* kDefaultStagingRoot = "/var/lib/com.Norvane.UpdaterHelper";

    using Policy = HelperPolicy;

    HelperService(std::string recordFile, std::string packageInstaller, std::string buildId,
                  std::chrono::seconds installerTimeLimit = kDefaultInstallerTimeLimit,
                  std::string trustedKeysFile = std::string(),
                  std::string stagingRoot = kDefaultStagingRoot, Policy policy = Policy());

    // The server's peer filter: true for root, the recorded user and a process that runs the
    // session clients' program (polkit is asked with each of its requests); anything else is
    // refused before a byte of its connection is read. Refusals are logged, at most
    // kRefusalLinesPerSecond lines a second; the next line counts the ones left out.
    bool AllowsPeer(const IPCServer::Peer& peer);
    static constexpr unsigned kRefusalLinesPerSecond = 10;
    // Bytes of the installer's output that go into the log; the rest is counted.
    static constexpr std::size_t kInstallerOutputLimit = 1 << 20;

    // The server handler: the reply dictionary for a request from peer.
    IPCDictionary HandleRequest(const IPCDictionary& request, const IPCServer::Peer& peer) const;

    // The reply text for a request text from peer, without descriptors.
    std::string Process(const std::string& message, const IPCServer::Peer& peer) const;

    // Removes the copies that a helper killed during a request left in the staging folder: those
    // whose helper no longer runs, and those of an older build's naming once no request could
    // still use them. A helper that still runs keeps its copies.
    void RemoveStaleCopies() const;

    // Any thread: kills a running installer and refuses to start another; for a helper that
    // is stopping.
    void StopRunning() { mStopping.store(true); }

private:
    // True when peer is a client of the record (user and program), or runs the session
    // clients' program and polkit authorises it, and still runs the program that connected;
    // else logs the refusal.
    bool IsClient(const IPCServer::Peer& peer) const;
    // True when executable is the session clients' program.
    bool IsSessionProgram(const std::string& executable) const;
    // The reply text for a request of a client.
    std::string Carry(const IPCDictionary& request, const std::string& message,
                      const IPCServer::Peer& peer) const;
    // Copies the package of an allowed command from the request's descriptor, checks the copy
    // when keys are trusted, then runs the installer on it.
    std::string Install(std::vector<std::string> words, const IPCDictionary& request,
                        const IPCServer::Peer& peer) const;
    // Runs the installer with its output into outputFile, then logs that output. package: a
    // descriptor that the installer gets as its descriptor 3, or -1.
    std::string RunCommand(const std::vector<std::string>& words, const std::string& outputFile,
                           int package) const;
    // Logs the lines of the installer's output, escaped, up to kInstallerOutputLimit bytes.
    static void LogInstallerOutput(const std::string& outputFile);

    const std::string mRecordFile;
    const std::string mPackageInstaller;
    const std::string mBuildId;
    const std::chrono::seconds mInstallerTimeLimit;
    const std::string mTrustedKeysFile;
    const std::string mStagingRoot;
    const Policy mPolicy;
    std::atomic<bool> mStopping{false};
    // Server's thread only: the logging of refusals at accept.
    std::chrono::steady_clock::time_point mRefusalSecond;
    unsigned mRefusalsLogged = 0;
    unsigned mRefusalsUnlogged = 0;
};

}  // namespace Norvane::Helper
