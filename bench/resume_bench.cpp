// Resumption under lost connections: the background downloader fetches a file from nginx on
// 127.0.0.1 through a relay that cuts the connection 10 times at random offsets. After every cut
// a new order resumes from the bytes on disk, as the update manager's orders do. Reports the
// body bytes fetched over all connections against the file's size (goal: at most size plus one
// 8 KiB chunk per cut) and whether the final file passed the MD5 verification.
//
// Then the same across process restarts: the relay closes the connection normally before the
// announced length 10 times (as proxies do), and each time the process that downloads ends and a
// new one takes over, as the next run of the updater would: a new update manager registers the
// product and forces its download, which must continue the partial file (If-Range with the
// server's ETag) instead of starting over. Same goal: at most size plus 8 KiB per restart.
//
//   resume_bench [SIZE] [SEED]     SIZE in bytes, or with a K, M or G suffix (default 1G)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "basictools/logger/CLog.h"
#include "bench/BenchResults.h"
#include "support/CuttingProxy.h"
#include "tests/support/NginxServer.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"

extern char** environ;

namespace
{

using Norvane::Bench::BenchResults;
using Norvane::Testing::CuttingProxy;
using Norvane::Testing::NginxServer;
using Norvane::Testing::TempFolder;
using Norvane::UpdateManager::DownloaderBackgrounder;
namespace Check = Norvane::UpdateManager::Check;

constexpr int kCuts = 10;
std::vector<std::int64_t> CutOffsets(std::int64_t size, std::uint64_t seed);
const char* const kChildOption = "--one-run";
const char* const kSku = "bench";

// One run of a process that downloads, as the updater's start does: registers the product from
// the resources server, forces its download and pumps the manager until the download ends.
// Exit status 0 when the file was verified, 3 when the download was cut (paused), 1 otherwise.
int OneRun(const std::string& server)
{
    namespace UM = Norvane::UpdateManager;
    UM::UpdateManager manager("", server, UM::UpdateManager::kNativePlatform);
    const UM::ProductKey key(kSku, UM::ProductType::kSoft);
    manager.AddProduct(key, "0.0");
    if (!manager.LaunchDownload(key, true))
    {
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < deadline)
    {
        manager.ProcessState();
        const UM::UpdateStatus status = manager.GetProduct(key).mInstaller.GetStatus();
        if (status == UM::kInstallerAvailable)
        {
            return 0;
        }
        if (status == UM::kDownloadPaused)
        {
            return 3;
        }
        if (status != UM::kDownloadInProgress)
        {
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 1;
}

// Runs this program with kChildOption in a new process; its exit status, or -1.
int RunOneProcess(const char* self, const std::string& server, const std::string& home)
{
    std::vector<std::string> texts = {self, kChildOption, server, home};
    std::vector<char*> argv;
    for (std::string& text : texts)
    {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0)
    {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The resources answer that describes the served file as the latest release of kSku.
void WriteResourcesAnswer(const boost::filesystem::path& root, const std::string& url,
                          std::int64_t size, const std::string& checksum)
{
    const boost::filesystem::path folder = root / "api/resources/soft" / kSku / "mac";
    boost::filesystem::create_directories(folder);
    std::ofstream(folder / "latest", std::ios::trunc)
        << R"({"total": 1, "resources": [{"product_sku": ")" << kSku
        << R"(", "name": "Bench", "permalink": ")" << url
        << R"(", "version": "2.0", "resources_site_link": "http://site", "size": )" << size
        << R"(, "checksum": ")" << checksum << R"("}]})";
}

// The downloads of one file through a relay that ends the connection early kCuts times, each
// continued by a new process. True when the goal was met.
bool RunAcrossRestarts(const char* self, std::uint16_t nginxPort,
                       const boost::filesystem::path& root, const std::string& served,
                       std::int64_t size, const std::string& checksum, std::uint64_t seed,
                       const boost::filesystem::path& home)
{
    CuttingProxy proxy(nginxPort, CutOffsets(size, seed + 1), CuttingProxy::Fault::kShortBody);
    std::string error;
    if (!proxy.Start(error))
    {
        std::cerr << "resume_bench: " << error << "\n";
        return false;
    }
    WriteResourcesAnswer(root,
                         "http://127.0.0.1:" + std::to_string(proxy.GetPort()) + "/" +
                             boost::filesystem::path(served).filename().string(),
                         size, checksum);
    const std::string server = "127.0.0.1:" + std::to_string(nginxPort);
    boost::filesystem::create_directories(home / "Downloads");
    int processes = 0;
    int status = 3;
    const auto start = std::chrono::steady_clock::now();
    while (status == 3 && processes < 3 * kCuts)
    {
        ++processes;
        status = RunOneProcess(self, server, home.string());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    proxy.Stop();

    const boost::filesystem::path file =
        home / "Downloads" / boost::filesystem::path(served).filename();
    const bool verified = status == 0 && Check::ComputeChecksum(file.string()) == checksum;
    const std::int64_t fetched = proxy.GetBodyBytes();
    const std::int64_t overhead = fetched - size;
    const std::int64_t allowed = static_cast<std::int64_t>(proxy.GetCuts()) * 8192;
    std::printf(
        "resume_bench: the same through %d processes, each ended by a connection closed before "
        "its announced length (%d such closes), %.1f s\n",
        processes, proxy.GetCuts(), seconds);
    std::printf(
        "  body bytes fetched %lld, file size %lld: %lld bytes fetched twice "
        "(goal <= %lld)\n",
        static_cast<long long>(fetched), static_cast<long long>(size),
        static_cast<long long>(overhead), static_cast<long long>(allowed));
    std::printf("  last process's status %d, checksum %s\n", status,
                verified ? "correct" : "WRONG or missing");
    const bool met = verified && overhead <= allowed && proxy.GetCuts() == kCuts;
    BenchResults::Record("resume " + std::to_string(size / 1048576) + " MiB, " +
                             std::to_string(proxy.GetCuts()) + " restarts: bytes fetched vs size",
                         std::to_string(fetched) + " B", std::to_string(size) + " B",
                         static_cast<double>(overhead),
                         "extra <= " + std::to_string(allowed) + " B, MD5 ok", met);
    return met;
}

// A file of pseudo-random bytes: a misplaced block changes its checksum.
bool MakeFile(const std::string& file, std::int64_t size, std::uint64_t seed)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(65536);
    for (std::int64_t done = 0; done < size && out;)
    {
        for (std::uint64_t& word : block)
        {
            word = random();
        }
        const std::int64_t count =
            std::min<std::int64_t>(size - done, static_cast<std::int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), count);
        done += count;
    }
    return static_cast<bool>(out);
}

// kCuts offsets inside the file, ascending, at least a tenth of the even spacing apart.
std::vector<std::int64_t> CutOffsets(std::int64_t size, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    const std::int64_t slot = size / (kCuts + 1);
    std::uniform_int_distribution<std::int64_t> within(slot / 10, slot - slot / 10);
    std::vector<std::int64_t> cuts;
    for (int index = 0; index < kCuts; ++index)
    {
        cuts.push_back(slot * index + within(random));
    }
    return cuts;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == kChildOption)
    {
        // The download folder follows HOME, as the updater's does.
        ::setenv("HOME", argv[3], 1);
        const int status = OneRun(argv[2]);
        CSingleton<CLog>::destroyInstance();
        return status;
    }
    std::int64_t size = 1024LL * 1024 * 1024;
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try
    {
        if (argc >= 2)
        {
            size = BenchResults::ParseSize(argv[1]);
        }
        if (argc >= 3)
        {
            seed = std::stoull(argv[2]);
        }
    }
    catch (const std::exception&)
    {
        std::cerr << "usage: resume_bench [SIZE[K|M|G]] [SEED]\n";
        return 2;
    }
    if (!NginxServer::IsAvailable() || size < 1024 * 1024)
    {
        std::cerr << "resume_bench: needs nginx (scripts/setup) and a size of at least 1M\n";
        return 1;
    }
    TempFolder folder("resume-bench");
    const boost::filesystem::path root = folder.Path() / "www";
    boost::filesystem::create_directories(root);
    const std::string served = (root / "large.bin").string();
    if (!MakeFile(served, size, seed))
    {
        std::cerr << "resume_bench: cannot create the test file\n";
        return 1;
    }
    const std::string checksum = Check::ComputeChecksum(served);
    NginxServer nginx;
    std::string error;
    if (!nginx.Start(root.string(), error))
    {
        std::cerr << "resume_bench: " << error << "\n";
        return 1;
    }
    CuttingProxy proxy(nginx.GetPort(), CutOffsets(size, seed));
    if (!proxy.Start(error))
    {
        std::cerr << "resume_bench: " << error << "\n";
        return 1;
    }

    const std::string file = (folder.Path() / "download.bin").string();
    DownloaderBackgrounder downloader("bench/resume");
    DownloaderBackgrounder::Data order;
    order.mUrl = "http://127.0.0.1:" + std::to_string(proxy.GetPort()) + "/large.bin";
    order.mFile = file;
    order.mChecksum = checksum;
    order.mExpectedSize = size;
    int orders = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::minutes(10);
    while (orders < 3 * kCuts && std::chrono::steady_clock::now() < deadline)
    {
        order.mStartingPosition = Check::ComputeSize(file);
        ++orders;
        downloader.StartDownload(order);
        while (!downloader.HasStopped() && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (downloader.mStatus != DownloaderBackgrounder::kDownloadStopped)
        {
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    proxy.Stop();

    const bool complete = downloader.mStatus == DownloaderBackgrounder::kDownloadComplete;
    const bool verified = complete && downloader.mComputedChecksum == checksum;
    const std::int64_t fetched = proxy.GetBodyBytes();
    const std::int64_t overhead = fetched - size;
    const std::int64_t allowed = static_cast<std::int64_t>(kCuts) * 8192;
    std::printf(
        "resume_bench: %lld bytes (%.1f MiB) through a relay that cut %d connections "
        "(seed %llu), %d orders, %.1f s\n",
        static_cast<long long>(size), static_cast<double>(size) / 1048576.0, proxy.GetCuts(),
        static_cast<unsigned long long>(seed), orders, seconds);
    std::printf(
        "  body bytes fetched %lld, file size %lld: %lld bytes fetched twice "
        "(goal <= %lld)\n",
        static_cast<long long>(fetched), static_cast<long long>(size),
        static_cast<long long>(overhead), static_cast<long long>(allowed));
    std::printf("  final state %u, checksum %s\n", downloader.mStatus.load(),
                verified ? "correct" : "WRONG or missing");
    BenchResults::Record("resume " + std::to_string(size / 1048576) + " MiB, " +
                             std::to_string(proxy.GetCuts()) + " cuts: bytes fetched vs size",
                         std::to_string(fetched) + " B", std::to_string(size) + " B",
                         static_cast<double>(overhead),
                         "extra <= " + std::to_string(allowed) + " B, MD5 ok",
                         verified && overhead <= allowed && proxy.GetCuts() == kCuts);
    const bool restarts = RunAcrossRestarts(argv[0], nginx.GetPort(), root, served, size, checksum,
                                            seed, folder.Path() / "home");
    return verified && proxy.GetCuts() == kCuts && restarts ? 0 : 1;
}
