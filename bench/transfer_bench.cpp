// Transfer and checksum speed against the command-line tools on the same file:
//   HttpClient streaming a file from nginx on 127.0.0.1 into a file   vs  curl -o
//   DownloaderBackgrounder (worker thread, stop-queue check per chunk)  vs  curl -o
//   the same, from the order to the verified file (MD5 while the bytes arrive)
//                                                       vs  curl -o, then md5sum of its file
//   Check::ComputeChecksum                                           vs  md5sum
// and the peak memory of the HttpClient transfer and of the downloader with its verification
// for a small and a large file (each measured in a child process of its own, so that the sizes
// do not share one high-water mark). Figures are medians
// of kRuns runs. The files live below the temporary folder (TMPDIR): run it once with TMPDIR on
// a disk and once on tmpfs to see what the disk hides.
//
//   transfer_bench [SIZE]     SIZE in bytes, or with a K, M or G suffix (default 1G)

#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include "bench/BenchResults.h"
#include "tests/support/NginxServer.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpClient.h"

namespace
{

using Norvane::Bench::BenchResults;
using Norvane::Testing::NginxServer;
using Norvane::Testing::TempFolder;
using Norvane::UpdateManager::DownloaderBackgrounder;
using Norvane::UpdateManager::HttpClient;
namespace Check = Norvane::UpdateManager::Check;

constexpr int kRuns = 5;

struct ChildRun
{
    bool mOk = false;
    double mSeconds = 0.0;
    long mMaxRssKiB = 0;
};

// Runs a program (no shell) with its output discarded, waits for it and reports its time and
// peak resident memory.
ChildRun RunChild(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
    {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ChildRun run;
    const auto start = std::chrono::steady_clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0)
    {
        return run;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
    {
        return run;
    }
    run.mSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.mOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.mMaxRssKiB = usage.ru_maxrss;
    return run;
}

// Child mode: fetches url into file with HttpClient; exit status 0 on a complete transfer.
int TransferInChild(const std::string& url, const std::string& file, std::int64_t expected)
{
    HttpClient client;
    client.Setup(url);
    if (!client.HasSetupSucceeded())
    {
        return 2;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    while (client.HasBytesToRead())
    {
        client.Read(out);
    }
    out.close();
    return client.GetResult() == HttpClient::kResultFinished && client.GetPosition() == expected
               ? 0
               : 3;
}

// Times of one kind of run, for the median; ok only when every run succeeded.
struct Series
{
    bool mOk = true;
    std::vector<double> mSeconds;
    long mMaxRssKiB = 0;

    void Add(const ChildRun& run)
    {
        mOk = mOk && run.mOk;
        mSeconds.push_back(run.mSeconds);
        mMaxRssKiB = std::max(mMaxRssKiB, run.mMaxRssKiB);
    }
    double Median() const { return BenchResults::Median(mSeconds); }
};

// Child mode: one verified download of url into file; exit status 0 when it is complete.
int DownloaderInChild(const std::string& url, const std::string& file, std::int64_t size,
                      const std::string& checksum)
{
    DownloaderBackgrounder downloader("bench/child");
    DownloaderBackgrounder::Data order;
    order.mUrl = url;
    order.mFile = file;
    order.mChecksum = checksum;
    order.mExpectedSize = size;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    downloader.StartDownload(order);
    while (!downloader.HasStopped() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return downloader.mStatus == DownloaderBackgrounder::kDownloadComplete ? 0 : 3;
}

// One order on a fresh downloader, timed from StartDownload; the transfer ends when the progress
// reaches 1, the job when the state leaves running (after the size and MD5 verification).
void RunDownloader(Series& transfers, Series& jobs, const std::string& url, const std::string& file,
                   std::int64_t size, const std::string& checksum)
{
    boost::filesystem::remove(file);
    DownloaderBackgrounder downloader("bench/large");
    DownloaderBackgrounder::Data order;
    order.mUrl = url;
    order.mFile = file;
    order.mChecksum = checksum;
    order.mExpectedSize = size;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::minutes(10);
    downloader.StartDownload(order);
    while (downloader.mProgress < 1.0 && !downloader.HasStopped() &&
           std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto transferred = std::chrono::steady_clock::now();
    while (!downloader.HasStopped() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto end = std::chrono::steady_clock::now();
    const bool ok = downloader.mStatus == DownloaderBackgrounder::kDownloadComplete;
    transfers.Add({ok, std::chrono::duration<double>(transferred - start).count(), 0});
    jobs.Add({ok, std::chrono::duration<double>(end - start).count(), 0});
}

// A sparse file of the given size: quick to make, and read from memory by everyone.
bool MakeFile(const boost::filesystem::path& file, std::int64_t size)
{
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc);
    return ::truncate(file.c_str(), static_cast<off_t>(size)) == 0;
}

// Seconds that engine takes to digest bytes of memory in 8192-byte blocks (no file reading).
double DigestMemorySeconds(Poco::DigestEngine& engine, std::int64_t bytes)
{
    const std::vector<char> block(Check::kMD5BufferSize, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t done = 0; done < bytes; done += static_cast<std::int64_t>(block.size()))
    {
        engine.update(block.data(), block.size());
    }
    engine.digest();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median of kRuns in-process runs of work.
template <typename Work>
double MedianSeconds(Work work)
{
    std::vector<double> seconds;
    for (int run = 0; run < kRuns; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        work();
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return BenchResults::Median(seconds);
}

double MegabytesPerSecond(std::int64_t bytes, double seconds)
{
    return seconds > 0.0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

// "tmpfs" when folder lies on a tmpfs, else "disk".
std::string StorageOf(const boost::filesystem::path& folder)
{
    struct statfs info
    {
    };
    constexpr long kTmpfsMagic = 0x01021994;
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == kTmpfsMagic ? "tmpfs" : "disk";
}

std::string Rate(double megabytesPerSecond)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f MB/s", megabytesPerSecond);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--child")
    {
        return TransferInChild(argv[2], argv[3], std::stoll(argv[4]));
    }
    if (argc == 6 && std::string(argv[1]) == "--downloader-child")
    {
        return DownloaderInChild(argv[2], argv[3], std::stoll(argv[4]), argv[5]);
    }
    std::int64_t size = 1024LL * 1024 * 1024;
    if (argc == 2)
    {
        try
        {
            size = BenchResults::ParseSize(argv[1]);
        }
        catch (const std::exception&)
        {
            std::cerr << "usage: transfer_bench [SIZE[K|M|G]]\n";
            return 2;
        }
    }
    if (!NginxServer::IsAvailable() || ::access("/usr/bin/curl", X_OK) != 0 ||
        ::access("/usr/bin/md5sum", X_OK) != 0)
    {
        std::cerr << "transfer_bench: needs nginx, curl and md5sum (scripts/setup)\n";
        return 1;
    }
    const std::int64_t smallSize = 10LL * 1024 * 1024;
    TempFolder folder("transfer-bench");
    const boost::filesystem::path root = folder.Path() / "www";
    boost::filesystem::create_directories(root);
    if (!MakeFile(root / "large.bin", size) || !MakeFile(root / "small.bin", smallSize))
    {
        std::cerr << "transfer_bench: cannot create the test files\n";
        return 1;
    }
    NginxServer nginx;
    std::string error;
    if (!nginx.Start(root.string(), error))
    {
        std::cerr << "transfer_bench: " << error << "\n";
        return 1;
    }
    const std::string self = "/proc/self/exe";
    const std::string url = nginx.GetBaseUrl() + "/large.bin";
    const std::string ours = (folder.Path() / "ours.bin").string();
    const std::string theirs = (folder.Path() / "curl.bin").string();

    // Alternating runs, so that a change in the machine's load hits every side alike.
    const std::string servedChecksum = Check::ComputeChecksum(root / "large.bin");
    const std::string viaDownloader = (folder.Path() / "downloader.bin").string();
    Series curl;
    // curl -o, then md5sum of the file it wrote: the standard tools' verified download.
    Series curlThenMd5sum;
    Series client;
    Series downloader;
    Series downloaderJobs;
    // Every side removes its own previous file just before it runs, outside its time, and so
    // writes into memory that was freed a moment ago: on a virtual machine whose host takes
    // back free memory after a few seconds, memory freed long before is much slower to touch
    // the first time, and a side that found only such memory would be timed on that.
    for (int run = 0; run < kRuns; ++run)
    {
        boost::filesystem::remove(theirs);
        const ChildRun fetched = RunChild({"/usr/bin/curl", "-s", "-f", "-o", theirs, url});
        curl.Add(fetched);
        ChildRun verified = RunChild({"/usr/bin/md5sum", theirs});
        verified.mOk = verified.mOk && fetched.mOk;
        verified.mSeconds += fetched.mSeconds;
        curlThenMd5sum.Add(verified);
        boost::filesystem::remove(ours);
        client.Add(RunChild({self, "--child", url, ours, std::to_string(size)}));
        RunDownloader(downloader, downloaderJobs, url, viaDownloader, size, servedChecksum);
    }
    boost::filesystem::remove(viaDownloader);
    boost::filesystem::remove(theirs);
    const ChildRun smallClient = RunChild({self, "--child", nginx.GetBaseUrl() + "/small.bin",
                                           ours + ".small", std::to_string(smallSize)});
    boost::filesystem::remove(ours + ".small");
    const std::string smallChecksum = Check::ComputeChecksum(root / "small.bin");
    const ChildRun smallDownloader =
        RunChild({self, "--downloader-child", nginx.GetBaseUrl() + "/small.bin", ours + ".small",
                  std::to_string(smallSize), smallChecksum});
    boost::filesystem::remove(ours + ".small");
    const ChildRun largeDownloader = RunChild(
        {self, "--downloader-child", url, viaDownloader, std::to_string(size), servedChecksum});
    boost::filesystem::remove(viaDownloader);
    if (!curl.mOk || !curlThenMd5sum.mOk || !client.mOk || !smallClient.mOk || !downloader.mOk ||
        !smallDownloader.mOk || !largeDownloader.mOk || Check::ComputeSize(ours) != size)
    {
        std::cerr << "transfer_bench: a transfer failed (curl " << curl.mOk << ", HttpClient "
                  << client.mOk << ", small " << smallClient.mOk << ", downloader "
                  << downloader.mOk << ")\n";
        return 1;
    }

    // Checksums over the downloaded (real, cached) file.
    std::string checksum;
    const double checksumSeconds = MedianSeconds([&] { checksum = Check::ComputeChecksum(ours); });
    Series md5sum;
    for (int run = 0; run < kRuns; ++run)
    {
        md5sum.Add(RunChild({"/usr/bin/md5sum", ours}));
    }
    // Where the checksum's time goes: the MD5 engines alone on memory, and reading alone.
    const std::int64_t memoryBytes = std::min<std::int64_t>(size, 256LL * 1024 * 1024);
    const double pocoMd5Seconds = MedianSeconds(
        [&]
        {
            Poco::MD5Engine engine;
            DigestMemorySeconds(engine, memoryBytes);
        });
    const double opensslMd5Seconds = MedianSeconds(
        [&]
        {
            Poco::Crypto::DigestEngine engine("MD5");
            DigestMemorySeconds(engine, memoryBytes);
        });
    const double readSeconds = MedianSeconds(
        [&]
        {
            std::ifstream input(ours, std::ios::binary);
            std::vector<char> block(Check::kMD5BufferSize);
            while (input.read(block.data(), static_cast<std::streamsize>(block.size())))
            {
            }
        });
    boost::filesystem::remove(ours);

    const std::string storage = StorageOf(folder.Path());
    const double clientRate = MegabytesPerSecond(size, client.Median());
    const double curlRate = MegabytesPerSecond(size, curl.Median());
    const double downloaderRate = MegabytesPerSecond(size, downloader.Median());
    const double checksumRate = MegabytesPerSecond(size, checksumSeconds);
    const double md5sumRate = MegabytesPerSecond(size, md5sum.Median());
    const double verifiedRatio = downloaderJobs.Median() / curlThenMd5sum.Median();
    std::printf(
        "transfer_bench: %lld bytes (%.1f MiB) from nginx on 127.0.0.1, files on %s (%s), "
        "median of %d runs\n",
        static_cast<long long>(size), static_cast<double>(size) / 1048576.0, storage.c_str(),
        folder.Path().parent_path().c_str(), kRuns);
    std::printf("  %-28s %10s   %-10s %10s   %6s\n", "", "MB/s", "reference", "MB/s", "ratio");
    std::printf("  %-28s %10.1f   %-10s %10.1f   %6.2f   (goal >= 0.90)\n", "HttpClient -> file",
                clientRate, "curl -o", curlRate, clientRate / curlRate);
    std::printf("  %-28s %10.1f   %-10s %10.1f   %6.2f   (goal >= 1.0)\n", "DownloaderBackgrounder",
                downloaderRate, "curl -o", curlRate, downloaderRate / curlRate);
    std::printf("  %-28s %9.2fs   %-10s %9.2fs   %6.2f   (time ratio, goal <= 0.60)\n",
                "  to the verified file", downloaderJobs.Median(), "curl+md5sum",
                curlThenMd5sum.Median(), verifiedRatio);
    std::printf("  %-28s %10.1f   %-10s %10.1f   %6.2f   (goal >= 1.0)\n", "Check::ComputeChecksum",
                checksumRate, "md5sum", md5sumRate, checksumRate / md5sumRate);
    std::printf("  checksum %s\n", checksum.c_str());
    std::printf(
        "  checksum breakdown: reading the file alone %.1f MB/s; on memory, "
        "Poco::MD5Engine %.1f MB/s, OpenSSL MD5 (Poco::Crypto::DigestEngine) %.1f MB/s\n",
        MegabytesPerSecond(size, readSeconds), MegabytesPerSecond(memoryBytes, pocoMd5Seconds),
        MegabytesPerSecond(memoryBytes, opensslMd5Seconds));
    const long growthKiB = client.mMaxRssKiB - smallClient.mMaxRssKiB;
    const long downloaderGrowthKiB = largeDownloader.mMaxRssKiB - smallDownloader.mMaxRssKiB;
    std::printf(
        "  peak RSS of the HttpClient transfer process: %.1f MiB file: %ld KiB, "
        "%.1f MiB file: %ld KiB (growth %ld KiB, goal <= 2048)\n",
        static_cast<double>(smallSize) / 1048576.0, smallClient.mMaxRssKiB,
        static_cast<double>(size) / 1048576.0, client.mMaxRssKiB, growthKiB);
    std::printf(
        "  peak RSS of the verified download (DownloaderBackgrounder, hashing thread) process: "
        "%.1f MiB file: %ld KiB, %.1f MiB file: %ld KiB (growth %ld KiB, goal <= 2048)\n",
        static_cast<double>(smallSize) / 1048576.0, smallDownloader.mMaxRssKiB,
        static_cast<double>(size) / 1048576.0, largeDownloader.mMaxRssKiB, downloaderGrowthKiB);

    const std::string sizeText = std::to_string(size / 1048576) + " MiB";
    BenchResults::Record("download " + sizeText + " (" + storage + "): HttpClient vs curl -o",
                         Rate(clientRate), Rate(curlRate), clientRate / curlRate, ">= 0.90",
                         clientRate / curlRate >= 0.9);
    BenchResults::Record(
        "download " + sizeText + " (" + storage + "): DownloaderBackgrounder vs curl -o",
        Rate(downloaderRate), Rate(curlRate), downloaderRate / curlRate, ">= 1.0",
        downloaderRate / curlRate >= 1.0);
    char seconds[2][32];
    std::snprintf(seconds[0], sizeof(seconds[0]), "%.2f s", downloaderJobs.Median());
    std::snprintf(seconds[1], sizeof(seconds[1]), "%.2f s", curlThenMd5sum.Median());
    BenchResults::Record("verified download " + sizeText + " (" + storage +
                             "): DownloaderBackgrounder vs curl -o, md5sum",
                         seconds[0], seconds[1], verifiedRatio, "<= 0.60", verifiedRatio <= 0.6);
    BenchResults::Record(
        "peak RSS (" + storage + "): " + sizeText + " vs 10 MiB download",
        std::to_string(client.mMaxRssKiB) + " KiB", std::to_string(smallClient.mMaxRssKiB) + " KiB",
        static_cast<double>(growthKiB) / 1024.0, "growth <= 2 MiB", growthKiB <= 2048);
    BenchResults::Record("peak RSS (" + storage + "): verified download " + sizeText + " vs 10 MiB",
                         std::to_string(largeDownloader.mMaxRssKiB) + " KiB",
                         std::to_string(smallDownloader.mMaxRssKiB) + " KiB",
                         static_cast<double>(downloaderGrowthKiB) / 1024.0, "growth <= 2 MiB",
                         downloaderGrowthKiB <= 2048);
    BenchResults::Record("MD5 " + sizeText + " (" + storage + "): ComputeChecksum vs md5sum",
                         Rate(checksumRate), Rate(md5sumRate), checksumRate / md5sumRate, ">= 1.0",
                         checksumRate / md5sumRate >= 1.0);
    return 0;
}
