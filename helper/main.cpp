// UpdaterHelper: the privileged helper tool. As a daemon it serves the privileged service of its
// label and runs the package installer for the clients of its installation record; with
// --install (run as root, normally through pkexec) it installs itself and starts that daemon.
// Through pkexec (which sets PKEXEC_UID) only --install with --client-uid (the user who ran
// pkexec) and --client-exe is taken: where the helper goes, what it logs to, what it runs, which
// keys it trusts and where it copies packages are the build's own, whatever the user who started
// pkexec asks for. --version prints the version and what the build installs.
//
//   UpdaterHelper --version
//   UpdaterHelper [--daemon] [--label L] [--socket-folder DIR] [--record FILE]
//                 [--package-installer PATH] [--installer-time-limit SECONDS]
//                 [--trusted-keys FILE] [--staging-folder DIR]
//   UpdaterHelper --install --client-uid UID --client-exe PATH [--label L]
//                 [--install-folder DIR] [--log-file FILE] [--socket-folder DIR]
//                 [--package-installer PATH]

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "basictools/logger/CLog.h"
#include "helper/HelperService.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/linux/HelperBlessing.h"
#include "interprocess/src/linux/IPCServer.h"
#include "interprocess/src/linux/IPCServicePath.h"
#include "interprocess/src/linux/PackageSignature.h"

namespace
{

using namespace Norvane::IPC;

const char* const kUsage =
    "usage: UpdaterHelper --version\n"
    "       UpdaterHelper [--daemon] [--label L] [--socket-folder DIR] [--record FILE]\n"
    "                     [--package-installer PATH] [--installer-time-limit SECONDS]\n"
    "                     [--trusted-keys FILE] [--staging-folder DIR]\n"
    "       UpdaterHelper --install --client-uid UID --client-exe PATH [--label L]\n"
    "                     [--install-folder DIR] [--log-file FILE] [--socket-folder DIR]\n"
    "                     [--package-installer PATH]\n";

// Options with a value, by name; flags map to "".
bool ParseOptions(int argc, char** argv, std::map<std::string, std::string>& options)
{
    static const std::set<std::string> kFlags = {"--daemon", "--install", "--version"};
    static const std::set<std::string> kValued = {"--label",
                                                  "--socket-folder",
                                                  "--record",
                                                  "--package-installer",
                                                  "--client-uid",
                                                  "--client-exe",
                                                  "--install-folder",
                                                  "--log-file",
                                                  "--installer-time-limit",
                                                  "--trusted-keys",
                                                  "--staging-folder"};
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (kFlags.count(name) != 0)
        {
            options[name] = "";
        }
        else if (kValued.count(name) != 0 && i + 1 < argc)
        {
            options[name] = argv[++i];
        }
        else
        {
            return false;
        }
    }
    return true;
}

std::string Option(const std::map<std::string, std::string>& options, const std::string& name,
                   const std::string& fallback)
{
    const auto entry = options.find(name);
    return entry == options.end() ? fallback : entry->second;
}

void SetUpLog()
{
    CLog* log = CSingleton<CLog>::getInstance();
    log->SetLevel("helper", ELogLevel::kInfo);
    log->SetLevel("install", ELogLevel::kWarning);
}

// What this build lets the daemon accept.
HelperService::Policy BuildPolicy()
{
    HelperService::Policy policy;
#ifdef UPDATER_ALLOW_UNSIGNED
    policy.mAllowUnsigned = true;
#endif
    policy.mCopyLimits.mMaxPackageSize = UPDATER_MAX_PACKAGE_SIZE;
    return policy;
}

int PrintVersion()
{
    PackageSignature keys;
    const std::string builtIn = PackageSignature::BuiltInKeys();
    const std::size_t count = !builtIn.empty() && keys.LoadKeys(builtIn) ? keys.KeyCount() : 0;
    std::printf("UpdaterHelper %s\n", UPDATER_VERSION);
    if (count > 0)
    {
        std::printf("installs packages signed by one of %zu trusted key(s) built in\n", count);
    }
    else
    {
        std::printf("trusts no key built in\n");
    }
    if (BuildPolicy().mAllowUnsigned)
    {
        std::printf(
            "DEVELOPER BUILD: installs unsigned packages when it trusts no key "
            "(UPDATER_ALLOW_UNSIGNED)\n");
    }
    else if (count == 0)
    {
        std::printf("refuses every package: build it with UPDATER_TRUSTED_KEY\n");
    }
    std::printf("largest package: %llu bytes\n",
                static_cast<unsigned long long>(BuildPolicy().mCopyLimits.mMaxPackageSize));
    return 0;
}

// True unless pkexec started the helper for anything but its installation, with an option that
// only root may choose, or for a client that is not the user who ran pkexec; then says why on
// standard error. Whoever ran pkexec must not choose how root's daemon serves (its record, keys,
// staging folder, package installer), so a daemon is never started through pkexec.
bool AllowedThroughPkexec(const std::map<std::string, std::string>& options)
{
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    if (pkexecUid == nullptr)
    {
        return true;
    }
    if (options.count("--install") == 0)
    {
        std::fputs("UpdaterHelper: through pkexec only --install is taken\n", stderr);
        return false;
    }
    for (const auto& entry : options)
    {
        if (entry.first != "--install" && entry.first != "--client-uid" &&
            entry.first != "--client-exe")
        {
            std::fprintf(stderr, "UpdaterHelper: %s is not taken through pkexec\n",
                         entry.first.c_str());
            return false;
        }
    }
    if (Option(options, "--client-uid", "") != pkexecUid)
    {
        std::fputs("UpdaterHelper: the client must be the user who ran pkexec\n", stderr);
        return false;
    }
    return true;
}

int Install(const std::map<std::string, std::string>& options, const std::string& label)
{
    char* end = nullptr;
    const std::string uidText = Option(options, "--client-uid", "");
    const unsigned long uid = std::strtoul(uidText.c_str(), &end, 10);
    const std::string clientExecutable = Option(options, "--client-exe", "");
    if (uidText.empty() || *end != '\0' || clientExecutable.empty())
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    HelperBlessing::Settings settings = HelperBlessing::DefaultSettings(label);
    settings.mSourceHelper = HelperBlessing::ExecutableOf(::getpid());
    settings.mInstallFolder = Option(options, "--install-folder", settings.mInstallFolder);
    settings.mLogFile = Option(options, "--log-file", settings.mLogFile);
    settings.mPackageInstaller = Option(options, "--package-installer", "");
    SetUpLog();
    const bool installed =
        HelperBlessing::InstallHelper(label, settings, static_cast<uid_t>(uid), clientExecutable);
    CSingleton<CLog>::destroyInstance();
    return installed ? 0 : 1;
}

int Serve(const std::map<std::string, std::string>& options, const std::string& label)
{
    const bool daemon = options.count("--daemon") != 0;
    const std::string self = HelperBlessing::ExecutableOf(::getpid());
    const std::string buildId = HelperBlessing::BuildId("/proc/self/exe");
    const std::string recordFile = Option(
        options, "--record",
        (boost::filesystem::path(self).parent_path() / HelperBlessing::kRecordName).string());
    const std::string packageInstaller =
        Option(options, "--package-installer", UPDATER_PACKAGE_INSTALLER);
    // The maker's public keys lie beside the record; without them packages go unchecked.
    const std::string trustedKeys =
        Option(options, "--trusted-keys",
               (boost::filesystem::path(recordFile).parent_path() / PackageSignature::kKeysFileName)
                   .string());
    const std::string stagingRoot =
        Option(options, "--staging-folder", HelperService::kDefaultStagingRoot);
    std::chrono::seconds timeLimit = HelperService::kDefaultInstallerTimeLimit;
    if (options.count("--installer-time-limit") != 0)
    {
        const std::string text = options.at("--installer-time-limit");
        char* end = nullptr;
        const long seconds = std::strtol(text.c_str(), &end, 10);
        // At most a week, which keeps the limit in milliseconds far from overflowing.
        if (text.empty() || *end != '\0' || seconds <= 0 || seconds > 7 * 24 * 3600)
        {
            std::fputs(kUsage, stderr);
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
                          stagingRoot, BuildPolicy());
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
    // Serving means that no other helper does: what the copies folder still holds was left by
    // one that was killed during a request.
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

}  // namespace

int main(int argc, char** argv)
{
    // The log engine writes to standard output; the helper's log belongs on standard error,
    // its only output.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::umask(022);
    std::map<std::string, std::string> options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string label =
        Option(options, "--label", kMacDomainName + HelperBlessing::kHelperToolName);
    if (!AllowedThroughPkexec(options))
    {
        return 2;
    }
    if (options.count("--version") != 0)
    {
        if (options.size() != 1)
        {
            std::fputs(kUsage, stderr);
            return 2;
        }
        return PrintVersion();
    }
    if (options.count("--socket-folder") != 0)
    {
        ServicePath::SetFolderOverride(options.at("--socket-folder"));
    }
    if (options.count("--install") != 0)
    {
        return Install(options, label);
    }
    return Serve(options, label);
}
