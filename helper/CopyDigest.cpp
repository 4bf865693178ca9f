/*
 * Hashes a file with SHA-256 while it grows, reading it back behind its writer. Follow hashes from
 * the running count Bytes() towards the caller's end, and Finish ends the hash. Any failure sets
 * mFailed, which stays set, so every later Follow or Finish returns false.
 */
#include "CopyDigest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "basictools/logger/CLog.h"

namespace Norvane::Helper
{
namespace
{

constexpr std::size_t kReadBlock = 1 << 20;

void LogError(const std::string& text)
{
    CSingleton<CLog>::getInstance()->buildLog("helper", ELogLevel::kError, text);
}

}  // namespace

CopyDigest::CopyDigest() : mContext(EVP_MD_CTX_new(), &EVP_MD_CTX_free), mBuffer(kReadBlock)
{
    if (!mContext || EVP_DigestInit_ex(mContext.get(), EVP_sha256(), nullptr) != 1)
    {
        LogError("Cannot start the SHA-256 of the package's copy");
        mFailed = true;
    }
}

CopyDigest::~CopyDigest() = default;

bool CopyDigest::Follow(int descriptor, std::uint64_t end, std::uint64_t maxBytes)
{
    // Ends this call's reading at the nearer of end and Bytes() plus maxBytes: with end 100,
    // Bytes() 40 and maxBytes 25, 25 < 60 gives stop 65. When Bytes() is already past end, the
    // remaining count is 0 and nothing is read.
    const std::uint64_t stop = maxBytes < end - std::min(end, mBytes) ? mBytes + maxBytes : end;
    while (!mFailed && mBytes < stop)
    {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(mBuffer.size(), stop - mBytes));
        // pread reads at the hashed count without moving the descriptor's own offset.
        const ssize_t got = ::pread(descriptor, mBuffer.data(), want, static_cast<off_t>(mBytes));
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        // A read of zero bytes means the file ended before the end the caller gave.
        if (got <= 0)
        {
            LogError(std::string("Cannot read the package's copy to hash it: ") +
                     (got < 0 ? std::strerror(errno) : "it is shorter than its size"));
            mFailed = true;
            break;
        }
        if (EVP_DigestUpdate(mContext.get(), mBuffer.data(), static_cast<std::size_t>(got)) != 1)
        {
            LogError("Cannot hash the package's copy");
            mFailed = true;
            break;
        }
        mBytes += static_cast<std::uint64_t>(got);
    }
    return !mFailed;
}

bool CopyDigest::Finish(std::string& digest)
{
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (mFailed || EVP_DigestFinal_ex(mContext.get(), bytes, &size) != 1 || size != kDigestSize)
    {
        mFailed = true;
        return false;
    }
    // The context is spent: a second Finish fails rather than hashing nothing.
    mFailed = true;
    digest.assign(reinterpret_cast<const char*>(bytes), size);
    return true;
}

}  // namespace Norvane::Helper
