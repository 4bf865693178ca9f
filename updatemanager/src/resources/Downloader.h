#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Active.h"
#include "HashingFileSink.h"
#include "HttpClient.h"
#include "SharedQueue.h"
#include "WakeSignal.h"

namespace Norvane::UpdateManager
{

// Downloads a product's installer into a file on a worker thread of its own, resumes a partial
// file, stops on request and verifies the result against the announced size and the expected
// MD5. Shared by the copies of a product record; never copied.
//
// Threads: the manager's thread calls StartDownload and StopDownload and reads mStatus,
// mProgress and (once mStatus is kDownloadComplete) mComputedChecksum; the worker thread alone
// touches the client, the sizes and the file.
class DownloaderBackgrounder
{
public:
    // One download order.
    struct Data
    {
        std::string mUrl;
        std::string mFile;
        // Expected MD5 as text; empty when unknown.
        std::string mChecksum;
        // Only used for the first progress value and the log line.
        std::int64_t mExpectedSize = 0;
        // Bytes of the file already downloaded, from which to resume.
        std::int64_t mStartingPosition = 0;
        // The server's validator of the file those bytes came from, sent as If-Range with the
        // resumed request; empty when unknown.
        std::string mValidator;
        // The product's previous image, from which a delta update rebuilds this one; empty: no
        // delta.
        std::string mBasis;
        // Raised when the job ends, however it ends, for the manager to look at its status at
        // once; null: nobody to tell.
        std::shared_ptr<WakeSignal> mWake;
    };

    // Download states.
    static constexpr std::uint32_t kDownloadIdle = 0;
    static constexpr std::uint32_t kDownloadRunning = 1;
    static constexpr std::uint32_t kDownloadStopped = 2;
    // Never set; a state of this value is taken as kDownloadStopped.
    static constexpr std::uint32_t kDownloadReserved = 3;
    static constexpr std::uint32_t kDownloadComplete = 4;
    static constexpr std::uint32_t kDownloadFailed = 5;

    static const std::string kDefaultScheme;

    // name is the worker's name in its log lines. client is the HTTP client to reuse for every
    // order (tests pass one with a short time-out); null makes a default one.
    explicit DownloaderBackgrounder(const std::string& name,
                                    std::unique_ptr<HttpClient> client = nullptr);
    // Stops a running transfer at its next chunk, runs the jobs still queued and joins the
    // worker before any other member goes away.
    ~DownloaderBackgrounder();

    DownloaderBackgrounder(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder& operator=(const DownloaderBackgrounder&) = delete;

    // Accepts the order and queues its transfer; returns at once.
    void StartDownload(Data order);
    // Asks a running transfer to stop after its current chunk; with wait, blocks until no
    // transfer job runs.
    void StopDownload(bool wait);
    // Neither idle nor running.
    bool HasStopped() const;

    // The URL of the order with the default scheme when it has none.
    static std::string CreatePath(const std::shared_ptr<Data>& order);

    // Fraction of the file present, 0 to 1.
    std::atomic<double> mProgress{0.0};
    std::atomic<std::uint32_t> mStatus{kDownloadIdle};
    // MD5 of the verified file; written before mStatus becomes kDownloadComplete.
    std::string mComputedChecksum;
    // Why the transfer failed, in one line for the user; written by the worker before mStatus
    // becomes kDownloadFailed, to be read only after that and before the next order.
    std::string mFailure;

    // Once mStatus is kDownloadComplete: whether the file is still the one verified, unchanged
    // since its bytes were flushed and measured. Logs the change when it is not.
    bool IsVerifiedFileUnchanged() const;

private:
    void HttpDownload(const std::shared_ptr<Data>& order);
    void FtpDownload(const std::shared_ptr<Data>& order);
    // The transfer from the resume check to the verification; file-system errors throw.
    void Transfer(Data& order, const std::string& target);
    // Tries to rebuild the image from the basis and fetched chunks; true when that ended the
    // job (rebuilt and verified, or stopped), false when the full download must follow.
    bool TryDelta(Data& order, const std::string& target);
    // Flushes the file, checks it against the bytes hashed, the size and the checksum.
    std::uint32_t CheckDownload(const Data& order, HashingFileSink& sink);
    // Once the file is verified: writes the signed index that this job fetched beside it, when
    // that index describes the verified file, so that the image keeps it as a basis.
    void KeepIndexBeside(const Data& order);

    std::unique_ptr<ActiveDownloader> mActive;
    SharedQueue<int> mStopQueue;
    // Worker thread only.
    std::unique_ptr<HttpClient> mClient;
    std::int64_t mDownloadedSize = 0;
    std::int64_t mTotalSize = 0;
    // The signed index of the image that this job's delta fetched and verified, if any.
    std::string mIndexText;
    std::int64_t mIndexSize = 0;
    std::string mIndexMD5;
    // Written by the worker before mStatus becomes kDownloadComplete.
    boost::filesystem::path mVerifiedFile;
    HashingFileSink::Identity mVerifiedIdentity;
    // Held by a transfer job from its start to its end.
    std::mutex mDownloadMutex;
};

}  // namespace Norvane::UpdateManager
