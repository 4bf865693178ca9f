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

namespace Norvane::Helper::HelperDaemon
{

using IPC::PackageSignature;
namespace HelperBlessing = IPC::HelperBlessing;
namespace InstallRequest = IPC::InstallRequest;
namespace ServicePath = IPC::ServicePath;

void SetUpLog()
{
    CLog* log = CSingleton<CLog>::getInstance();
    log->SetLevel("helper", ELogLevel::kInfo);
    log->SetLevel("install", ELogLevel::kWarning);
    log->LogStartTime("helper");
}

int Serve(const HelperOptions& options, const std::string& label)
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
    if (options.Has("--installer-time-limit"))
    {
        const std::string text = options.Get("--installer-time-limit", "");
        char* end = nullptr;
        const long seconds = std::strtol(text.c_str(), &end, 10);
        // At most a week, which keeps the limit in milliseconds far from overflowing.
        if (text.empty() || *end != '\0' || seconds <= 0 || seconds > 7 * 24 * 3600)
        {
            std::fputs(HelperOptions::kUsage, stderr);
            return 2;
        }
        timeLimit = std::chrono::seconds(seconds);
    }

    // The stop signals are taken by sigwait below; blocked before any thread starts, so that
    // every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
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
    HelperService service(recordFile, packageInstaller, buildId, timeLimit, trustedKeys,
                          stagingRoot);
    IPCServer server(
        ServicePath::SocketPath(label, true),
        [&service](const IPCDictionary& request, const IPCServer::Peer& peer)
        { return std::optional<IPCDictionary>(service.HandleRequest(request, peer)); },
        [&service](const IPCServer::Peer& peer) { return service.AllowsPeer(peer); },
        IPCServer::Limits());
    if (buildId.empty() || !server.Start())
    {
        log->buildLog("helper", ELogLevel::kError, "Cannot serve ", label);
        CSingleton<CLog>::destroyInstance();
        return 1;
    }
    // What the copies folder holds of a helper that no longer runs was left by one that was
    // killed during a request.
    service.RemoveStaleCopies();
    log->buildLog("helper", ELogLevel::kInfo, "Serving ", ServicePath::SocketPath(label, true),
                  " for the clients of ", recordFile, " with ", packageInstaller,
                  ", trusting the keys of ", trustedKeys);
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
    log->buildLog("helper", ELogLevel::kInfo, "Stopping on signal ", signal);
    // A running installer is killed, so that the server's thread can return and be joined.
    service.StopRunning();
    server.Stop();
    CSingleton<CLog>::destroyInstance();
    return 0;
}

}  // namespace Norvane::Helper::HelperDaemon
