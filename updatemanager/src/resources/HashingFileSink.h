#pragma once

#include <Poco/Crypto/DigestEngine.h>
#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace Norvane::UpdateManager
{

// The output of a download: appends what is written to it to a file, while a hashing thread of
// its own follows the file's end and feeds the bytes there to an MD5 (OpenSSL), so that the
// digest is ready soon after the transfer ends instead of costing a second pass over the file.
// The hashing thread reads the bytes back from the file as soon as they are written (from the
// page cache): what is hashed is what the file holds, and a slow digest never holds the transfer
// up. A resumed file's bytes already on disk are hashed once, from the start, while the
// transfer goes on.
//
// Threads: one thread (the download worker) calls every member; the hashing thread is started
// by Open and joined by Finish, Close or the destructor. They share the written and hashed
// offsets under a mutex, with a condition variable for either to wait on.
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

    // The write buffer, and the hashing thread's read buffer, each of this size.
    static constexpr std::size_t kBlockSize = 256 * 1024;

    HashingFileSink();
    // Close.
    ~HashingFileSink() override;

    HashingFileSink(const HashingFileSink&) = delete;
    HashingFileSink& operator=(const HashingFileSink&) = delete;

    // Opens file for appending (creating it); its first present bytes, which must be all of it,
    // are hashed first. False, with Error set, when the file cannot be opened or holds another
    // number of bytes.
    bool Open(const boost::filesystem::path& file, std::int64_t present);
    // Empties the file and starts the digest over; false with Error set when it cannot.
    bool Restart();
    // Writes out what is buffered, waits for the hashing to reach the end, flushes the file to
    // the disk (fsync) and checks that it holds exactly the bytes hashed. On success Digest, Size
    // and FileIdentity describe the file; on failure Error tells why. Once it succeeded, a further
    // call changes nothing and returns true. The file may have been renamed before: the checks
    // follow it.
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
    // Writes the put area to the file and tells the hashing thread.
    bool FlushPutArea();
    bool WriteAll(const char* data, std::size_t length);
    // Waits until every byte written has been hashed; false when the hashing failed or made no
    // progress for a long time.
    bool WaitUntilHashed();
    void StopHashing();
    void HashLoop();
    bool Fail(int error);

    // Download worker only.
    int mFd = -1;
    std::int64_t mFileSize = 0;
    // Where the next start of the disk's writeback begins.
    std::int64_t mWritebackStart = 0;
    int mError = 0;
    bool mFinished = false;
    std::string mDigest;
    Identity mIdentity;
    std::unique_ptr<char[]> mPutBlock;
    std::thread mHasher;

    // Hashing thread only, besides Open and Close.
    int mReadFd = -1;
    std::unique_ptr<char[]> mReadBlock;

    // Shared, under mMutex. The engines are the hashing thread's while mHashed < mWritten, the
    // worker's once they are equal.
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::int64_t mWritten = 0;
    std::int64_t mHashed = 0;
    int mReadError = 0;
    bool mStop = false;
    Poco::Crypto::DigestEngine mEngine{"MD5"};
};

}  // namespace Norvane::UpdateManager
