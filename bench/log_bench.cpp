// Caller-side cost of CLog::buildLog, beside a plain locked stdio write of the same line.
// Figures go to standard error; the engine's own output goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basictools/logger/CLog.h"

namespace
{

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper of the two middle values, not their mean: {1, 2, 3,
    // 4} gives 3. An empty set gives 0.
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Runs body(threadIndex, samples) on `threads` threads at once and returns the median of all
// samples (ns per call).
double RunThreads(int threads, const std::function<void(std::vector<double>&)>& body)
{
    // Each thread fills only its own vector, so sampling needs no lock. The outer vector is sized
    // before any thread starts and never grows, so the references the workers hold stay valid
    // until the joins.
    std::vector<std::vector<double>> samples(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
    {
        workers.emplace_back([&, i] { body(samples[static_cast<std::size_t>(i)]); });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    std::vector<double> all;
    for (const auto& s : samples)
    {
        all.insert(all.end(), s.begin(), s.end());
    }
    return Median(all);
}

// Batches of single timed calls, paced below the rate at which a 10000-byte ring overruns
// between two writer passes.
void TimedPassing(std::vector<double>& samples, const std::function<void(int)>& call)
{
    // 12 rounds of 60 calls give 720 samples per thread, and the sleep after each round falls
    // outside every timed span.
    for (int round = 0; round < 12; ++round)
    {
        for (int i = 0; i < 60; ++i)
        {
            const auto start = Clock::now();
            call(i);
            samples.push_back(
                std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(220));
    }
}

// Batches of 1000 untimed calls; one sample per batch.
void TimedTight(std::vector<double>& samples, const std::function<void(int)>& call)
{
    for (int batch = 0; batch < 2000; ++batch)
    {
        const auto start = Clock::now();
        for (int i = 0; i < 1000; ++i)
        {
            call(i);
        }
        // A sample is the batch's time divided by 1000, the mean cost per call, for calls too
        // short to time one by one. 2000 batches give 2000 samples per thread.
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                          1000.0);
    }
}

}  // namespace

int main()
{
    // The table goes to a duplicate of the original standard output, taken before standard output
    // is pointed at /dev/null. The engine's lines and stdioPass's writes are then discarded while
    // the figures still appear.
    const int report = dup(STDOUT_FILENO);
    FILE* out = fdopen(report, "w");
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);

    CLog* log = CSingleton<CLog>::getInstance();
    // With download at info, enginePass's info lines pass and engineFiltered's debug lines fall
    // below the filter.
    log->SetLevel("download", ELogLevel::kInfo);
    const std::string url = "http://downloads.example.test/product/Installer-2.4.1.dmg";

    std::mutex stdioMutex;
    const auto enginePass = [&](int i)
    { log->buildLog("download", ELogLevel::kInfo, "Downloading ", url, " chunk ", i); };
    const auto engineFiltered = [&](int i)
    { log->buildLog("download", ELogLevel::kDebug, "Downloading ", url, " chunk ", i); };
    const auto engineNoCategory = [&](int i)
    { log->buildLog("update_manager", ELogLevel::kError, "Downloading ", url, " chunk ", i); };
    const auto stdioPass = [&](int i)
    {
        char line[256];
        const int n = std::snprintf(line, sizeof(line),
                                    "[LOG] download | info | Downloading %s "
                                    "chunk %d\n",
                                    url.c_str(), i);
        // The lock and the flush on every line make the reference a serialized write that does not
        // wait in the stdio buffer.
        std::lock_guard<std::mutex> lock(stdioMutex);
        std::fwrite(line, 1, static_cast<std::size_t>(n), stdout);
        std::fflush(stdout);
    };

    std::fprintf(out, "%-38s %12s %12s\n", "median ns per call", "1 thread", "4 threads");
    const auto row = [&](const char* name, const std::function<void(int)>& call, bool tight)
    {
        // Each row runs its call on one thread, then on four at once. Paced batches are used for
        // the first two rows, which write lines, and tight batches for the last two.
        const auto body = [&](std::vector<double>& samples)
        { tight ? TimedTight(samples, call) : TimedPassing(samples, call); };
        const double one = RunThreads(1, body);
        const double four = RunThreads(4, body);
        std::fprintf(out, "%-38s %12.1f %12.1f\n", name, one, four);
        std::fflush(out);
    };
    row("buildLog, passes the filter", enginePass, false);
    row("fprintf+fflush under a mutex (ref.)", stdioPass, false);
    row("buildLog, level below the filter", engineFiltered, true);
    row("buildLog, category without entry", engineNoCategory, true);

    CSingleton<CLog>::destroyInstance();
    std::fclose(out);
    return 0;
}
