#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

// Per-thread ring buffers of formatted log lines and the writer thread that drains them to
// standard output. Up to kRingCount threads get a ring of their own; writing a line takes no lock
// while the writer runs. Each ring has one producer (its owner) and one consumer (the writer).
class CLogBuffers
{
public:
    static constexpr int kRingCount = 20;
    static constexpr std::int64_t kRingSize = 10000;
    static constexpr std::size_t kMaxWriteLength = 9999;
    static constexpr std::chrono::milliseconds kDefaultPassInterval{200};

    // passInterval is the writer's pause between two passes over the rings.
    explicit CLogBuffers(std::chrono::milliseconds passInterval = kDefaultPassInterval);
    ~CLogBuffers();

    CLogBuffers(const CLogBuffers&) = delete;
    CLogBuffers& operator=(const CLogBuffers&) = delete;

    // Copies length bytes (at most kMaxWriteLength; longer input is cut) of the zero-terminated
    // text into the calling thread's ring, starting the writer first if none runs. Callable from
    // any thread.
    void WriteDataInBuffer(const char* text, std::size_t length);

    // Starts the writer unless one runs. Throws std::system_error when no thread can be started;
    // the next call tries again.
    void StartWorkingThread();

    // Asks the writer to drain every ring once more and end, and waits for it. No effect when no
    // writer runs.
    void StopWorkingThread();

protected:
    // Full path of the running image, shown in the engine's own lines. Constant after
    // construction.
    std::string mImagePath;

private:
    struct LogRing
    {
        std::atomic<pthread_t> owner{};
        std::atomic<bool> inUse{false};
        std::atomic<std::int64_t> read{0};
        std::atomic<std::int64_t> write{0};
    };

    // Returns the caller's ring, claiming a free one on first use; null when all are taken.
    LogRing* FindOrClaimRing();
    char* RingData(int index) const;
    void WriterLoop();
    void DrainRings();

    // Constant after construction.
    const std::chrono::milliseconds mPassInterval;
    // Rings 0..19 at byte i*kRingSize, then the writer's scratch area.
    const std::unique_ptr<char[]> mData;

    // Ring positions are atomics: the owner publishes write, the writer publishes read.
    std::array<LogRing, kRingCount> mRings;

    // Starting and stopping the writer is serialised by mThreadMutex.
    std::mutex mThreadMutex;
    std::future<void> mWorker;
    // True while mWorker holds a writer that has not been collected; read without the lock.
    std::atomic<bool> mWriterRuns{false};

    // Stop request, read by the writer at the start of each pass. mWakeMutex and mWake let a
    // stop request cut the writer's pause short.
    std::atomic<bool> mStop{true};
    std::mutex mWakeMutex;
    std::condition_variable mWake;
};
