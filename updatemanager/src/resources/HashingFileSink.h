#pragma once

#include <Poco/Crypto/DigestEngine.h>
#include <sys/types.h>

#include <array>
#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace Norvane::UpdateManager
{

// The output of a download: appends what is written to it to a file and feeds the same bytes,
// once they are in the file, to an MD5 (OpenSSL) on a hashing thread of its own, so that the
// digest is ready when the transfer ends instead of costing a second read of the file. A
// resumed file's bytes already on disk are hashed once when it is opened.
//
// Threads: one thread (the download worker) calls every member; the hashing thread is started
// by Open and joined by Finish, Close or the destructor. Blocks pass between the two through a
// mutex and a condition variable.
class HashingFileSink : public std::streambuf
{
public:
    // What identifies the file's contents as they were when Finish checked them: a change of any
    // byte since then (a write of any process, a replacement of the file) changes the change
    // time or the file itself.
    struct Identity
    {
        dev_t mDevice = 0;
        ino_t mInode = 0;
        std::int64_t mSize = -1;
        std::int64_t mModifiedNs = 0;
        std::int64_t mChangedNs = 0;

        bool operator==(const Identity& other) const;
        // The identity of file now; mSize stays -1 when it cannot be had.
        static Identity Of(const boost::filesystem::path& file);
    };

    static constexpr std::size_t kBlockSize = 256 * 1024;
    static constexpr std::size_t kBlockCount = 4;

    HashingFileSink();
    // Close.
    ~HashingFileSink() override;

    HashingFileSink(const HashingFileSink&) = delete;
    HashingFileSink& operator=(const HashingFileSink&) = delete;

    // Opens file for appending (creating it) and hashes its first present bytes, which must be
    // all of it. False, with Error set, when the file cannot be opened or read or holds another
    // number of bytes.
    bool Open(const boost::filesystem::path& file, std::int64_t present);
    // Empties the file and starts the digest over; false with Error set when it cannot.
    bool Restart();
    // Writes out what is buffered, waits for the hashing to end, flushes the file to the disk
    // (fsync) and checks that it holds exactly the bytes hashed. On success Digest, Size and
    // FileIdentity describe the file; on failure Error tells why.
    bool Finish();
    // Writes out what is buffered (so that a stopped download keeps every byte received), ends
    // the hashing thread and closes the file. Idempotent.
    void Close();

    // errno of the first failure (EIO when the system gave none); 0 while none happened.
    int Error() const { return mError; }
    // The MD5 of the file's bytes as 32 lower-case hexadecimal digits, after Finish.
    const std::string& Digest() const { return mDigest; }
    // Bytes in the file: those present at Open and those written since.
    std::int64_t Size() const { return mFileSize; }
    const Identity& FileIdentity() const { return mIdentity; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;
    // Only the current position of the output (tellp) is supported.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;

private:
    struct Block
    {
        std::size_t mIndex;
        std::size_t mLength;
    };

    // Writes the put area to the file and hands it to the hashing thread; then takes a free
    // block as the new put area.
    bool FlushPutArea();
    bool WriteAll(const char* data, std::size_t length);
    // Queues block index (holding length bytes) for hashing.
    void QueueForHashing(std::size_t index, std::size_t length);
    // Waits for a free block; SIZE_MAX when the hashing thread stalls past the deadline.
    std::size_t TakeFreeBlock();
    // Waits until every queued block has been hashed; false past the deadline.
    bool WaitUntilHashed();
    void StopHashing();
    void HashLoop();
    bool Fail(int error);

    // Download worker only.
    int mFd = -1;
    boost::filesystem::path mFile;
    std::int64_t mFileSize = 0;
    std::size_t mPutBlock = 0;
    int mError = 0;
    std::string mDigest;
    Identity mIdentity;
    std::unique_ptr<char[]> mStorage;
    std::thread mHasher;

    // Shared with the hashing thread, under mMutex. The engine is touched by the hashing thread
    // while blocks are queued, by the worker only once the queue is empty and no block is
    // being hashed.
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Block> mQueued;
    std::deque<std::size_t> mFree;
    bool mHashing = false;
    bool mStop = false;
    Poco::Crypto::DigestEngine mEngine{"MD5"};
};

}  // namespace Norvane::UpdateManager
