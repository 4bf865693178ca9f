#include "HashingFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace Norvane::UpdateManager
{

namespace
{

// Hashing runs at hundreds of megabytes per second: a block not hashed within this time means a
// stalled machine, and the download fails rather than waiting on.
constexpr std::chrono::seconds kHashDeadline(60);
// Bytes written between two starts of the disk's writeback.
constexpr std::int64_t kWritebackWindow = 8 * 1024 * 1024;
// The coarse clock moves every few milliseconds; its ticks are waited for at most this many
// milliseconds.
constexpr int kStampWaitTicks = 100;

std::int64_t Nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

HashingFileSink::Identity IdentityOf(const struct stat& status)
{
    HashingFileSink::Identity identity;
    identity.mDevice = status.st_dev;
    identity.mInode = status.st_ino;
    identity.mSize = static_cast<std::int64_t>(status.st_size);
    identity.mModifiedNs = Nanoseconds(status.st_mtim);
    identity.mChangedNs = Nanoseconds(status.st_ctim);
    return identity;
}

}  // namespace

bool HashingFileSink::Identity::operator==(const Identity& other) const
{
    return mDevice == other.mDevice && mInode == other.mInode && mSize == other.mSize &&
           mModifiedNs == other.mModifiedNs && mChangedNs == other.mChangedNs;
}

HashingFileSink::Identity HashingFileSink::Identity::Of(const boost::filesystem::path& file)
{
    struct stat status
    {
    };
    if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    {
        return {};
    }
    return IdentityOf(status);
}

HashingFileSink::HashingFileSink()
    : mPutBlock(std::make_unique<char[]>(kBlockSize)),
      mReadBlock(std::make_unique<char[]>(kBlockSize))
{
    setp(mPutBlock.get(), mPutBlock.get() + kBlockSize);
}

HashingFileSink::~HashingFileSink()
{
    Close();
}

bool HashingFileSink::Fail(int error)
{
    if (mError == 0)
    {
        mError = error != 0 ? error : EIO;
    }
    return false;
}

bool HashingFileSink::Open(const boost::filesystem::path& file, std::int64_t present)
{
    mFd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (mFd < 0)
    {
        return Fail(errno);
    }
    mReadFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (mReadFd < 0)
    {
        return Fail(errno);
    }
    struct stat status
    {
    };
    if (::fstat(mFd, &status) != 0)
    {
        return Fail(errno);
    }
    if (static_cast<std::int64_t>(status.st_size) != std::max<std::int64_t>(present, 0))
    {
        // Not the file that was measured for the resume.
        return Fail(EIO);
    }
    mFileSize = static_cast<std::int64_t>(status.st_size);
    mWritebackStart = mFileSize;
    mWritten = mFileSize;
    mHashed = 0;
    mFinished = false;
    mHasher = std::thread(&HashingFileSink::HashLoop, this);
    return true;
}

bool HashingFileSink::Restart()
{
    if (mFd < 0)
    {
        return Fail(EBADF);
    }
    if (!WaitUntilHashed())
    {
        return Fail(mReadError != 0 ? mReadError : ETIMEDOUT);
    }
    if (::ftruncate(mFd, 0) != 0)
    {
        return Fail(errno);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Everything written is hashed: the engines are the worker's.
    mEngine.reset();
    mFinished = false;
    mFileSize = 0;
    mWritebackStart = 0;
    mWritten = 0;
    mHashed = 0;
    setp(pbase(), epptr());
    return true;
}

bool HashingFileSink::Finish()
{
    if (mFinished && mError == 0)
    {
        return true;
    }
    if (mFd < 0 || mError != 0)
    {
        return Fail(EBADF);
    }
    if (!FlushPutArea())
    {
        return false;
    }
    if (!WaitUntilHashed())
    {
        return Fail(mReadError != 0 ? mReadError : ETIMEDOUT);
    }
    StopHashing();
    // Every byte is on the disk before it may be recorded as verified.
    if (::fsync(mFd) != 0)
    {
        return Fail(errno);
    }
    struct stat status
    {
    };
    if (::fstat(mFd, &status) != 0)
    {
        return Fail(errno);
    }
    if (static_cast<std::int64_t>(status.st_size) != mFileSize || mHashed != mFileSize)
    {
        // Someone else wrote to or cut the file: its bytes are not those hashed.
        return Fail(EIO);
    }
    mIdentity = IdentityOf(status);
    // A later write within the same tick of the coarse clock that stamps change times would
    // leave them equal: wait until the clock has passed the file's change time, so that any
    // change from here on shows in the identity.
    for (int tick = 0; tick < kStampWaitTicks; ++tick)
    {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (Nanoseconds(now) > mIdentity.mChangedNs)
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mDigest = Poco::DigestEngine::digestToHex(mEngine.digest());
    mFinished = true;
    return true;
}

void HashingFileSink::Close()
{
    if (mFd >= 0 && mError == 0 && pptr() != pbase())
    {
        // The bytes of a stopped transfer stay for the resume; a failure only costs them.
        WriteAll(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(pbase(), epptr());
    }
    StopHashing();
    for (int* fd : {&mFd, &mReadFd})
    {
        if (*fd >= 0)
        {
            ::close(*fd);
            *fd = -1;
        }
    }
}

HashingFileSink::int_type HashingFileSink::overflow(int_type c)
{
    if (!FlushPutArea())
    {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int HashingFileSink::sync()
{
    return FlushPutArea() ? 0 : -1;
}

HashingFileSink::pos_type HashingFileSink::seekoff(off_type offset,
                                                   std::ios_base::seekdir direction,
                                                   std::ios_base::openmode which)
{
    if (offset != 0 || direction != std::ios_base::cur || (which & std::ios_base::out) == 0)
    {
        return pos_type(off_type(-1));
    }
    return pos_type(static_cast<off_type>(mFileSize + (pptr() - pbase())));
}

bool HashingFileSink::FlushPutArea()
{
    if (mFd < 0 || mError != 0)
    {
        return Fail(EBADF);
    }
    const std::size_t length = static_cast<std::size_t>(pptr() - pbase());
    if (length == 0)
    {
        return true;
    }
    if (!WriteAll(pbase(), length))
    {
        return false;
    }
    setp(pbase(), epptr());
    mFileSize += static_cast<std::int64_t>(length);
    if (mFileSize - mWritebackStart >= kWritebackWindow)
    {
        // Starts the disk's writeback of what is written so far without waiting for it, so that
        // the fsync at the end has little left to do. Only a hint: its failure changes nothing.
        ::sync_file_range(mFd, mWritebackStart, mFileSize - mWritebackStart, SYNC_FILE_RANGE_WRITE);
        mWritebackStart = mFileSize;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mWritten = mFileSize;
    }
    mChanged.notify_all();
    return true;
}

bool HashingFileSink::WriteAll(const char* data, std::size_t length)
{
    while (length > 0)
    {
        const ssize_t written = ::write(mFd, data, length);
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        if (written <= 0)
        {
            // Bytes of a failed block may be in the file: the size check refuses it.
            return Fail(written < 0 ? errno : EIO);
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

bool HashingFileSink::WaitUntilHashed()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        if (mReadError != 0)
        {
            return false;
        }
        if (mHashed >= mWritten)
        {
            return true;
        }
        const std::int64_t before = mHashed;
        if (!mChanged.wait_for(lock, kHashDeadline,
                               [this, before] { return mReadError != 0 || mHashed != before; }))
        {
            return false;
        }
    }
}

void HashingFileSink::StopHashing()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mChanged.notify_all();
    if (mHasher.joinable())
    {
        mHasher.join();
    }
}

void HashingFileSink::HashLoop()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        // Woken by every write and by the stop request.
        mChanged.wait(lock, [this] { return mStop || mHashed < mWritten; });
        if (mStop || mReadError != 0)
        {
            return;
        }
        const std::int64_t offset = mHashed;
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(mWritten - offset, static_cast<std::int64_t>(kBlockSize)));
        lock.unlock();
        ssize_t count = 0;
        do
        {
            count = ::pread(mReadFd, mReadBlock.get(), wanted, static_cast<off_t>(offset));
        } while (count < 0 && errno == EINTR);
        const int error = count < 0 ? errno : EIO;
        if (count > 0)
        {
            mEngine.update(mReadBlock.get(), static_cast<unsigned>(count));
        }
        lock.lock();
        if (count > 0)
        {
            mHashed += count;
        }
        else
        {
            // The file is shorter than what was written to it: it was cut behind our back.
            mReadError = error;
        }
        mChanged.notify_all();
    }
}

}  // namespace Norvane::UpdateManager
