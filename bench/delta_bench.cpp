// Delta update against the full download of the same image, from nginx on loopback and through
// a relay limited to 10 MB/s: bytes fetched, time of download and verification, peak memory.
//
//   delta_bench WWW IMAGE BASIS LABEL [RUNS [TODAY]]
//
// RUNS (default 3) loopback runs of each kind give the medians; 0 measures bytes and memory
// only. TODAY, a file in WWW: the same release packed as today (compressed inside), whose full
// download through the relay is what the delta saves the user.
// WWW holds IMAGE with the delta files that updater-delta-index wrote beside it; BASIS is the
// previous image, with its index beside it ("BASIS.delta") as an installation keeps it, or
// without one to measure the delta that cuts the basis. The bench signs the index with a key of
// its own, which it trusts.
#include <sys/resource.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basictools/logger/CLog.h"
#include "bench/BenchResults.h"
#include "interprocess/src/PackageSignature.h"
#include "support/CuttingProxy.h"
#include "tests/support/NginxServer.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/DeltaBasis.h"
#include "updatemanager/src/resources/DeltaDownload.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpClient.h"

namespace fs = boost::filesystem;
using Norvane::Bench::BenchResults;
using Norvane::IPC::PackageSignature;
using Norvane::Testing::CuttingProxy;
using Norvane::Testing::NginxServer;
using Norvane::UpdateManager::DeltaDownload;
namespace DeltaBasis = Norvane::UpdateManager::DeltaBasis;
using Norvane::UpdateManager::DownloaderBackgrounder;
using Norvane::UpdateManager::HttpClient;

namespace
{

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Peak resident set of this process in KiB (VmHWM).
long PeakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmHWM:", 0) == 0)
        {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

long CurrentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
        {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

struct Setup
{
    std::string mUrl;
    std::string mMD5;
    std::int64_t mSize = 0;
    std::string mBasis;
    fs::path mTarget;
};

// One download order through the downloader (with or without the basis); seconds, or -1 when
// it did not end verified within ten minutes.
double TimeDownload(const Setup& setup, bool delta)
{
    fs::remove(setup.mTarget);
    DownloaderBackgrounder downloader("bench");
    DownloaderBackgrounder::Data order;
    order.mUrl = setup.mUrl;
    order.mFile = setup.mTarget.string();
    order.mChecksum = setup.mMD5;
    order.mExpectedSize = setup.mSize;
    order.mBasis = delta ? setup.mBasis : std::string();
    const auto start = std::chrono::steady_clock::now();
    downloader.StartDownload(order);
    const auto deadline = start + std::chrono::minutes(10);
    while (!downloader.HasStopped() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool complete = downloader.mStatus == DownloaderBackgrounder::kDownloadComplete;
    fs::remove(setup.mTarget);
    fs::remove(DeltaBasis::IndexFor(setup.mTarget));
    return complete ? seconds : -1.0;
}

std::string Seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f s", value);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        std::cerr << "usage: delta_bench WWW IMAGE BASIS LABEL [RUNS [TODAY]]\n";
        return 2;
    }
    const fs::path www = argv[1];
    const std::string image = argv[2];
    const std::string label = argv[4];
    const int runs = argc > 5 ? std::max(0, std::atoi(argv[5])) : 3;

    // Why a delta falls back, when it does.
    CSingleton<CLog>::getInstance()->SetLevel("download", ELogLevel::kWarning);
    std::string privatePem;
    std::string publicPem;
    std::string signature;
    const fs::path index = www / (image + ".delta");
    if (!PackageSignature::MakeKeyPair(privatePem, publicPem) ||
        !PackageSignature::Sign(privatePem, ReadFile(index), signature))
    {
        std::cerr << "delta_bench: cannot sign " << index << "\n";
        return 1;
    }
    std::ofstream(index.string() + ".sig", std::ios::binary) << signature;
    DeltaDownload::SetTrustedKeysForTesting(publicPem);

    NginxServer nginx;
    std::string error;
    if (!nginx.Start(www.string(), error))
    {
        std::cerr << "delta_bench: " << error << "\n";
        return 1;
    }
    Setup setup;
    setup.mUrl = nginx.GetBaseUrl() + "/" + image;
    setup.mMD5 = Norvane::UpdateManager::Check::ComputeChecksum(www / image);
    setup.mSize = static_cast<std::int64_t>(fs::file_size(www / image));
    setup.mBasis = argv[3];
    setup.mTarget = fs::temp_directory_path() / ("delta-bench-" + std::to_string(::getpid()));

    // Bytes and memory: one delta, first thing in the process.
    const long before = CurrentKiB();
    std::int64_t fetched = 0;
    {
        HttpClient client;
        std::atomic<double> progress{0.0};
        DeltaDownload delta(client, progress, nullptr);
        fs::remove(setup.mTarget);
        if (delta.Run(setup.mUrl, setup.mTarget.string(), setup.mBasis, setup.mSize, setup.mMD5) !=
            DeltaDownload::Result::kRebuilt)
        {
            std::cerr << "delta_bench: the delta did not rebuild " << image << "\n";
            return 1;
        }
        fetched = delta.FetchedBytes();
        fs::remove(setup.mTarget);
    }
    const long growth = PeakKiB() - before;
    std::cout << label << ": fetched " << fetched << " bytes for an image of " << setup.mSize
              << "; peak memory growth " << growth << " KiB\n";
    std::cout << "FETCHED\t" << fetched << "\n";
    BenchResults::Record("Delta " + label + ": peak RSS growth", std::to_string(growth) + " KiB",
                         "-", growth / 1024.0, "<= 16 MiB", growth <= 16 * 1024);

    if (runs == 0)
    {
        return 0;
    }
    // Time on loopback, medians of runs.
    std::vector<double> full;
    std::vector<double> delta;
    for (int run = 0; run < runs; ++run)
    {
        full.push_back(TimeDownload(setup, false));
        delta.push_back(TimeDownload(setup, true));
    }
    const double fullMedian = BenchResults::Median(full);
    const double deltaMedian = BenchResults::Median(delta);
    std::cout << label << ": loopback, delta " << Seconds(deltaMedian) << ", full "
              << Seconds(fullMedian) << "\n";
    BenchResults::Record("Delta " + label + ", loopback: delta vs full download",
                         Seconds(deltaMedian), Seconds(fullMedian), deltaMedian / fullMedian,
                         "<= 1.2", deltaMedian > 0 && deltaMedian <= 1.2 * fullMedian);

    // Through a relay limited to 10 MB/s, one run each.
    CuttingProxy relay(static_cast<std::uint16_t>(
                           std::stoi(nginx.GetBaseUrl().substr(nginx.GetBaseUrl().rfind(':') + 1))),
                       {});
    relay.SetRate(10 * 1000 * 1000);
    if (!relay.Start(error))
    {
        std::cerr << "delta_bench: " << error << "\n";
        return 1;
    }
    const std::string relayUrl = "http://127.0.0.1:" + std::to_string(relay.GetPort()) + "/";
    Setup slow = setup;
    slow.mUrl = relayUrl + image;
    const double slowFull = TimeDownload(slow, false);
    const double slowDelta = TimeDownload(slow, true);
    double slowToday = -1.0;
    if (argc > 6)
    {
        Setup today = slow;
        today.mUrl = relayUrl + argv[6];
        today.mMD5 = Norvane::UpdateManager::Check::ComputeChecksum(www / argv[6]);
        today.mSize = static_cast<std::int64_t>(fs::file_size(www / argv[6]));
        slowToday = TimeDownload(today, false);
    }
    relay.Stop();
    std::cout << label << ": 10 MB/s, delta " << Seconds(slowDelta) << ", full "
              << Seconds(slowFull) << "\n";
    BenchResults::Record("Delta " + label + ", 10 MB/s: delta vs full download", Seconds(slowDelta),
                         Seconds(slowFull), slowDelta / slowFull, "<= 0.3",
                         slowDelta > 0 && slowDelta <= 0.3 * slowFull);
    if (slowToday > 0)
    {
        std::cout << label << ": 10 MB/s, full download of today's image " << Seconds(slowToday)
                  << "\n";
        BenchResults::Record("Delta " + label + ", 10 MB/s: delta vs today's full image",
                             Seconds(slowDelta), Seconds(slowToday), slowDelta / slowToday,
                             "<= 0.3", slowDelta > 0 && slowDelta <= 0.3 * slowToday);
    }
    return 0;
}
