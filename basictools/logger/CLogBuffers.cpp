/*
 * Implements per-thread rings in one shared allocation, plus a writer thread that wakes after each
 * pass interval or on a stop request, copies each ring's pending bytes into a scratch area and
 * prints them. A thread claims a ring on first use by flipping its inUse flag and is then that
 * ring's only producer, advancing write after each copy; the writer is the only consumer,
 * advancing read. Nothing here releases a ring, so at most kRingCount threads ever get one and
 * later threads print directly. WriteDataInBuffer starts the writer on demand; StopWorkingThread
 * runs one final drain and joins it.
 */
#include "CLogBuffers.h"

#include <cstdio>
#include <cstring>

#include "../sharedobject.h"

namespace
{

void WriteOut(const char* text, std::size_t length)
{
    std::fwrite(text, 1, length, stdout);
}

void WriteLineOut(const char* first, const std::string& second)
{
    std::fputs(first, stdout);
    std::fputs(second.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

CLogBuffers::CLogBuffers(std::chrono::milliseconds passInterval)
    : mImagePath(Norvane::GetDyLibFullPath()),
      mPassInterval(passInterval),
      // The scratch area has one byte more than a ring so that a full ring's copy still ends
      // with a zero byte.
      mData(new char[kRingCount * kRingSize + kRingSize + 1]())
{
}

CLogBuffers::~CLogBuffers()
{
    StopWorkingThread();
}

char* CLogBuffers::RingData(int index) const
{
    // Index kRingCount addresses the scratch area that follows the last ring.
    return mData.get() + static_cast<std::ptrdiff_t>(index) * kRingSize;
}

CLogBuffers::LogRing* CLogBuffers::FindOrClaimRing()
{
    const pthread_t self = pthread_self();
    for (LogRing& ring : mRings)
    {
        if (ring.inUse.load(std::memory_order_acquire))
        {
            // Only the caller itself can have stored its own id, so a ring whose owner is not
            // published yet is never mistaken for the caller's.
            if (pthread_equal(ring.owner.load(std::memory_order_acquire), self))
            {
                return &ring;
            }
            continue;
        }
        // The exchange returns the previous value, so only the thread that saw false takes the
        // ring.
        if (!ring.inUse.exchange(true, std::memory_order_acq_rel))
        {
            ring.owner.store(self, std::memory_order_release);
            return &ring;
        }
        // Another thread won this ring between the check and the exchange.
    }
    return nullptr;
}

void CLogBuffers::WriteDataInBuffer(const char* text, std::size_t length)
{
    StartWorkingThread();
    // kMaxWriteLength is one less than kRingSize, so a write into an empty ring never ends back at
    // the read position.
    if (length > kMaxWriteLength)
    {
        length = kMaxWriteLength;
    }

    LogRing* ring = FindOrClaimRing();
    if (ring == nullptr)
    {
        std::fputs("WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.\n",
                   stdout);
        std::fflush(stdout);
        // With no ring left, the text is printed at once on the calling thread, bypassing the
        // writer.
        WriteLineOut("", text);
        return;
    }
    const auto index = static_cast<int>(ring - mRings.data());
    char* data = RingData(index);

    const std::int64_t w = ring->write.load(std::memory_order_relaxed);
    const std::int64_t r = ring->read.load(std::memory_order_acquire);
    const std::int64_t n = static_cast<std::int64_t>(length);
    const std::int64_t end = w + n;
    // Example: w 9990 and n 25 give end 10015 and newWrite 15, wrapping to the start.
    const std::int64_t newWrite = end <= kRingSize ? end : end - kRingSize;

    // Bytes not yet taken by the writer would be overwritten, or the write would end exactly at
    // the read position, where the whole ring would look empty and be skipped.
    const bool overrun =
        (w < r && end > r) || (w > r && end > r + kRingSize) || (n > 0 && newWrite == r);
    if (overrun)
    {
        // The warning only reports the overrun; the bytes are still copied and published below.
        WriteLineOut(" [WRITE] Writing too fast, no time to read ! Msg: ", text);
    }

    if (end <= kRingSize)
    {
        std::memcpy(data + w, text, length);
    }
    else
    {
        // Example: w 9990 and n 25 put the first 10 bytes at the ring's end and the remaining 15
        // at offset 0.
        const std::int64_t first = kRingSize - w;
        std::memcpy(data + w, text, static_cast<std::size_t>(first));
        std::memcpy(data, text + first, static_cast<std::size_t>(n - first));
    }
    // The release store publishes the copied bytes: the writer's acquire load of write sees them.
    ring->write.store(newWrite, std::memory_order_release);
}

void CLogBuffers::StartWorkingThread()
{
    // This fast path takes no lock; the flag is checked again under mThreadMutex because two
    // threads may both see false here.
    if (mWriterRuns.load(std::memory_order_acquire))
    {
        return;
    }
    std::fputs("LOG - START THREAD ", stdout);
    WriteLineOut("", mImagePath);

    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (mWriterRuns.load(std::memory_order_relaxed))
    {
        return;
    }
    // Cleared before launch so that the new writer does not end after its first pass.
    mStop.store(false, std::memory_order_release);
    // If std::async throws, mWriterRuns stays false, and that is what lets the next call try
    // again.
    mWorker = std::async(std::launch::async, [this] { WriterLoop(); });
    mWriterRuns.store(true, std::memory_order_release);
}

void CLogBuffers::StopWorkingThread()
{
    if (!mWriterRuns.load(std::memory_order_acquire))
    {
        return;
    }
    WriteLineOut("LOG - STOP THREAD asked ", mImagePath);
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (mWorker.valid())
        {
            {
                // Setting mStop under mWakeMutex means the writer cannot miss the notification
                // between testing its predicate and starting to wait.
                std::lock_guard<std::mutex> wakeLock(mWakeMutex);
                mStop.store(true, std::memory_order_release);
            }
            mWake.notify_all();
            // Blocks until WriterLoop returns after its final drain.
            mWorker.get();
        }
        mWriterRuns.store(false, std::memory_order_release);
    }
    WriteLineOut("LOG FLUSH DONE ", mImagePath);
}

void CLogBuffers::WriterLoop()
{
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(mWakeMutex);
            // Returns early when woken with mStop set; otherwise it returns after mPassInterval.
            mWake.wait_for(lock, mPassInterval,
                           [this] { return mStop.load(std::memory_order_acquire); });
        }
        // A stop request still leads to one more drain, so lines written before it reach standard
        // output.
        const bool stop = mStop.load(std::memory_order_acquire);
        DrainRings();
        if (stop)
        {
            return;
        }
    }
}

void CLogBuffers::DrainRings()
{
    char* scratch = RingData(kRingCount);
    for (int i = 0; i < kRingCount; ++i)
    {
        LogRing& ring = mRings[static_cast<std::size_t>(i)];
        const std::int64_t w = ring.write.load(std::memory_order_acquire);
        const std::int64_t r = ring.read.load(std::memory_order_relaxed);
        // An unclaimed ring, or equal positions, means nothing is pending.
        if (!ring.inUse.load(std::memory_order_acquire) || w == r)
        {
            continue;
        }
        const char* data = RingData(i);
        std::int64_t copied = 0;
        if (w > r)
        {
            copied = w - r;
            std::memcpy(scratch, data + r, static_cast<std::size_t>(copied));
        }
        else
        {
            const std::int64_t tail = kRingSize - r;
            std::memcpy(scratch, data + r, static_cast<std::size_t>(tail));
            std::memcpy(scratch + tail, data, static_cast<std::size_t>(w));
            copied = tail + w;
        }
        // read advances only after the bytes are in scratch, which then frees that space for the
        // owner.
        ring.read.exchange(w, std::memory_order_acq_rel);
        scratch[copied] = '\0';
        // strlen stops at the first zero byte, at the latest the one just stored.
        WriteOut(scratch, std::strlen(scratch));
        std::fflush(stdout);
    }
}
