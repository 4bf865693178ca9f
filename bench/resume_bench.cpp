// Resumption under lost connections: the background downloader fetches a file from nginx on
// 127.0.0.1 through a relay that cuts the connection 10 times at random offsets. After every cut
// a new order resumes from the bytes on disk, as the update manager's orders do. Reports the
// body bytes fetched over all connections against the file's size (goal: at most size plus one
// 8 KiB chunk per cut) and whether the final file passed the MD5 verification.
//
//   resume_bench [SIZE] [SEED]     SIZE in bytes, or with a K, M or G suffix (default 1G)

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchResults.h"
#include "support/CuttingProxy.h"
#include "tests/support/NginxServer.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"

namespace
{

using Norvane::Bench::BenchResults;
using Norvane::Testing::CuttingProxy;
using Norvane::Testing::NginxServer;
using Norvane::Testing::TempFolder;
using Norvane::UpdateManager::DownloaderBackgrounder;
namespace Check = Norvane::UpdateManager::Check;

constexpr int kCuts = 10;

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
    return verified && proxy.GetCuts() == kCuts ? 0 : 1;
}
