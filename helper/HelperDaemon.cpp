#include "HelperDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "HelperService.h"
#include "IPCServer.h"
#include "basictools/logger/CLog.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/InstallRequest.h"
#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/linux/IPCServicePath.h"
#include "linux/ResourceLimits.h"
#include "linux/ServiceActivation.h"

namespace Norvane::Helper::HelperDaemon
{

using IPC::PackageSignature;

namespace
{

// How long a helper started by the service manager serves without a connection before it ends;
// the next connection has it started again.
constexpr std::chrono::seconds kDefaultIdleExit{30};

// The value of an option of whole seconds, from 1 to at most a week (which keeps it in
// milliseconds far from overflowing); false when it is anything else.
bool SecondsOption(const HelperOptions& options, const std::string& name,
                   std::chrono::seconds& seconds)
{
    if (!options.Has(name))
    {
        return true;
    }
    const std::string text = options.Get(name, "");
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value <= 0 || value > 7 * 24 * 3600)
    {
        return false;
    }
    seconds = std::chrono::seconds(value);
    return true;
}

}  // namespace
namespace HelperBlessing = IPC::HelperBlessing;
namespace InstallRequest = IPC::InstallRequest;
namespace ServicePath = IPC::ServicePath;

void SetUpLog()
{
    CLog* log = CSingleton<CLog>::getInstance();
    log->SetLevel("helper", ELogLevel::kInfo);
    log->SetLevel("install", ELogLevel::kWarning);
    // How long each step of a request takes: the copy, the checks and the installer.
    log->SetLevel("timing", ELogLevel::kNotice);
    log->LogStartTime("helper");
}

int Serve(const HelperOptions& options, const std::string& label,
          const HelperService::Policy& policy)
{
    const bool daemon = options.Has("--daemon");
    const std::string self = HelperBlessing::ExecutableOf(::getpid());
    const std::string buildId = HelperBlessing::BuildId("/proc/self/exe");
    const std::string recordFile = options.Get(
        "--record",
        (boost::filesystem::path(self).parent_path() / HelperBlessing::kRecordName).string());
    const std::string packageInstaller =
        options.Get("--package-installer", InstallRequest::kPackageInstaller);
    // The maker's public keys lie beside the record; without them packages go unchecked.
    const std::string trustedKeys = options.Get(
        "--trusted-keys",
        (boost::filesystem::path(recordFile).parent_path() / PackageSignature::kKeysFileName)
            .string());
    const std::string stagingRoot =
        options.Get("--staging-folder", HelperService::kDefaultStagingRoot);
    std::chrono::seconds timeLimit = HelperService::kDefaultInstallerTimeLimit;
    std::chrono::seconds idleExit = kDefaultIdleExit;
    if (!SecondsOption(options, "--installer-time-limit", timeLimit) ||
        !SecondsOption(options, "--idle-exit", idleExit))
    {
        std::fputs(HelperOptions::kUsage, stderr);
        return 2;
    }

    // The stop signals are taken by sigwait below; blocked before any thread starts, so that
    // every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // Sent by the helper to itself when it has been idle long enough.
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // As a daemon, the first process waits until the second serves (or gives up) and reports
    // that by its exit status. Nothing has logged yet, so no thread exists at the fork.
    int ready[2] = {-1, -1};
    if (daemon)
    {
        if (::pipe2(ready, O_CLOEXEC) != 0)
        {
            std::perror("UpdaterHelper: pipe");
            return 1;
        }
        const pid_t child = ::fork();
        if (child < 0)
        {
            std::perror("UpdaterHelper: fork");
            return 1;
        }
        if (child > 0)
        {
            ::close(ready[1]);
            char byte = 0;
            const bool serving = ::read(ready[0], &byte, 1) == 1;
            return serving ? 0 : 1;
        }
        ::close(ready[0]);
        ::setsid();
        if (::chdir("/") != 0)
        {
            std::perror("UpdaterHelper: chdir");
        }
    }

    SetUpLog();
    CLog* log = CSingleton<CLog>::getInstance();
    // The helper serves every user: it runs with limits of its own, not its starter's.
    ResourceLimits::Reset();
    const std::string socketPath = ServicePath::SocketPath(label, true);
    int handedOver = -1;
    const ServiceActivation::Result activation =
        ServiceActivation::TakeListeningSocket(socketPath, handedOver);
    if (activation == ServiceActivation::Result::kUnusable)
    {
        log->buildLog("helper", ELogLevel::kError, "Cannot serve ", label);
        CSingleton<CLog>::destroyInstance();
        return 1;
    }
    HelperService service(recordFile, packageInstaller, buildId, timeLimit, trustedKeys,
                          stagingRoot, policy);
    IPCServer server(
        socketPath,
        [&service](const IPCDictionary& request, const IPCServer::Peer& peer)
        { return std::optional<IPCDictionary>(service.HandleRequest(request, peer)); },
        [&service](const IPCServer::Peer& peer) { return service.AllowsPeer(peer); },
        IPCServer::Limits());
    const bool activated = activation == ServiceActivation::Result::kHandedOver;
    if (activated)
    {
        server.SetIdleHandler(std::chrono::duration_cast<std::chrono::milliseconds>(idleExit),
                              [] { ::kill(::getpid(), SIGUSR1); });
    }
    else if (options.Has("--idle-exit"))
    {
        log->buildLog("helper", ELogLevel::kWarning,
                      "Not started by the service manager: --idle-exit is ignored");
    }
    // What the copies folder holds of a helper that no longer runs was left by one that was
    // killed during a request. A connection may already wait on a socket that the service
    // manager hands over, so the leftovers go before the helper serves.
    service.RemoveStaleCopies();
    const bool serving =
        !buildId.empty() && (activated ? server.StartOn(handedOver) : server.Start());
    if (!serving)
    {
        log->buildLog("helper", ELogLevel::kError, "Cannot serve ", label);
        CSingleton<CLog>::destroyInstance();
        return 1;
    }
    const std::string sessionClients = policy.mSessionClients.mProgram.empty()
                                           ? std::string()
                                           : " and " + policy.mSessionClients.mProgram +
                                                 " of the users whom polkit authorises for " +
                                                 policy.mSessionClients.mAction;
    log->buildLog("helper", ELogLevel::kInfo, "Serving ", socketPath,
                  activated ? " (handed over by the service manager)" : "", " for the clients of ",
                  recordFile, sessionClients, " with ", packageInstaller, ", trusting the keys of ",
                  trustedKeys);
    if (daemon)
    {
        const char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1)
        {
            log->buildLog("helper", ELogLevel::kError, "Cannot report readiness");
        }
        ::close(ready[1]);
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (signal == SIGUSR1)
    {
        log->buildLog("helper", ELogLevel::kInfo, "Stopping after ", idleExit.count(),
                      " seconds without a connection");
    }
    else
    {
        log->buildLog("helper", ELogLevel::kInfo, "Stopping on signal ", signal);
    }
    // A running installer is killed, so that the server's thread can return and be joined.
    service.StopRunning();
    server.Stop();
    CSingleton<CLog>::destroyInstance();
    return 0;
}

}  // namespace Norvane::Helper::HelperDaemon
