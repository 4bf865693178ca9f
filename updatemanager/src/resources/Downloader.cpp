#include "Downloader.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>
#include <strings.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <fstream>
#include <optional>
#include <ostream>
#include <system_error>

#include "DeltaBasis.h"
#include "DeltaDownload.h"
#include "FileRemoval.h"
#include "HashingFileSink.h"
#include "RedactUrl.h"
#include "ResumeRecord.h"
#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

namespace fs = boost::filesystem;

const std::string DownloaderBackgrounder::kDefaultScheme = "http";

namespace
{

template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("download", level, args...);
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const std::size_t length = std::char_traits<char>::length(prefix);
    return text.size() >= length && ::strncasecmp(text.c_str(), prefix, length) == 0;
}

// Tells the manager's thread that a job has ended.
void RaiseWake(const DownloaderBackgrounder::Data& order)
{
    if (order.mWake)
    {
        order.mWake->Raise();
    }
}

}  // namespace

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name,
                                               std::unique_ptr<HttpClient> client)
    : mActive(ActiveDownloader::createActive(name)),
      mClient(client ? std::move(client) : std::make_unique<HttpClient>())
{
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    StopDownload(true);
    // A job still queued runs now, while every member it uses is alive.
    mActive.reset();
}

void DownloaderBackgrounder::StartDownload(Data order)
{
    auto shared = std::make_shared<Data>(std::move(order));
    mStatus = kDownloadIdle;
    if (StartsWithNoCase(shared->mUrl, "ftp"))
    {
        mActive->Send(
            [this, shared]
            {
                FtpDownload(shared);
                RaiseWake(*shared);
            });
        return;
    }
    if (!StartsWithNoCase(shared->mUrl, "http"))
    {
        shared->mUrl = "http://" + shared->mUrl;
    }
    mActive->Send(
        [this, shared]
        {
            HttpDownload(shared);
            RaiseWake(*shared);
        });
}

void DownloaderBackgrounder::StopDownload(bool wait)
{
    if (mStatus == kDownloadRunning)
    {
        mStopQueue.Push(1);
    }
    if (wait)
    {
        std::lock_guard<std::mutex> lock(mDownloadMutex);
    }
}

bool DownloaderBackgrounder::HasStopped() const
{
    const std::uint32_t status = mStatus;
    return status != kDownloadIdle && status != kDownloadRunning;
}

std::string DownloaderBackgrounder::CreatePath(const std::shared_ptr<Data>& order)
{
    Poco::URI uri(order->mUrl);
    if (uri.getScheme().empty())
    {
        uri.setScheme(kDefaultScheme);
    }
    return uri.toString();
}

void DownloaderBackgrounder::FtpDownload(const std::shared_ptr<Data>& /*order*/)
{
    // There is no FTP transfer: the order stays idle.
}

void DownloaderBackgrounder::HttpDownload(const std::shared_ptr<Data>& order)
{
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    mFailure.clear();
    mIndexText.clear();
    const std::string url = RedactUrl(order->mUrl);
    Log(ELogLevel::kInfo, "HttpDownload Start ", url, " -> ", fs::path(order->mFile),
        " (expected size: ", order->mExpectedSize, ", checksum: ", order->mChecksum);
    try
    {
        const std::string target = CreatePath(order);
        mStatus = kDownloadRunning;
        if (!IsFileTarget(order->mFile))
        {
            Log(ELogLevel::kError, "Can't download ", url, " to ", fs::path(order->mFile),
                ": not a file path");
            mFailure = "cannot download into " + order->mFile + ": not a file path";
            mStatus = kDownloadFailed;
        }
        else
        {
            // An index beside the file is only ever this job's.
            boost::system::error_code error;
            fs::remove(DeltaBasis::IndexFor(order->mFile), error);
            if (!TryDelta(*order, target))
            {
                Transfer(*order, target);
            }
        }
    }
    catch (const std::exception& e)
    {
        Log(ELogLevel::kError, "Error while downloading ", url, " to ", order->mFile, " : ",
            e.what());
        mFailure = std::string("cannot download into ") + order->mFile + ": " + e.what();
        mStatus = kDownloadFailed;
    }
    if (!mStopQueue.IsEmpty())
    {
        mStopQueue.DropFront();
    }
}

void DownloaderBackgrounder::Transfer(Data& order, const std::string& target)
{
    const fs::path file(order.mFile);

    // A partial file is resumed only when it holds exactly the expected number of bytes.
    const std::int64_t present =
        fs::exists(file) ? static_cast<std::int64_t>(fs::file_size(file)) : 0;
    if (present != order.mStartingPosition)
    {
        order.mStartingPosition = 0;
        boost::system::error_code error;
        RemoveRegularFile(file, error);
        if (error)
        {
            throw fs::filesystem_error("cannot remove the partial file", file, error);
        }
    }

    if (order.mExpectedSize > 0 && order.mStartingPosition >= 0)
    {
        mProgress = std::min(1.0, static_cast<double>(order.mStartingPosition) /
                                      static_cast<double>(order.mExpectedSize));
    }
    else
    {
        mProgress = 0.0;
    }

    // Published once the file holds every byte received, so that the manager measures the
    // file for a resume only when it is complete.
    std::uint32_t outcome = kDownloadRunning;
    std::optional<CTiming> timing;
    timing.emplace("Download", true);
    // The bytes are hashed as they are written. A resumed file's bytes on disk are hashed first,
    // by the sink's thread while the request goes out; a new file is created only once the
    // server accepts the request, so that a refused request leaves no empty file behind.
    HashingFileSink sink;
    const auto openSink = [&]()
    {
        if (sink.Open(file, order.mStartingPosition))
        {
            return true;
        }
        const std::string reason = std::error_code(sink.Error(), std::generic_category()).message();
        Log(ELogLevel::kError, "Cannot open ", file, ": ", reason);
        mFailure = "cannot write " + file.string() + ": " + reason;
        return false;
    };
    if (order.mStartingPosition > 0 && !openSink())
    {
        mStatus = kDownloadFailed;
        return;
    }
    std::ostream out(&sink);
    mClient->StartingAt(order.mStartingPosition)
        .IfRange(order.mStartingPosition > 0 ? order.mValidator : std::string())
        .Setup(target);
    mTotalSize = mClient->GetTotalLenght();

    bool writeFailed = false;
    if (mClient->HasSetupSucceeded())
    {
        const bool whole = mClient->GetResponseStatus() == Poco::Net::HTTPResponse::HTTP_OK;
        if (order.mStartingPosition > 0 && whole)
        {
            // The server ignored the range, or the file changed since (If-Range), and sends the
            // whole file: start the file over instead of appending it to the bytes there.
            Log(ELogLevel::kWarning, "Server sent the whole file instead of the range from ",
                order.mStartingPosition, ", restarting ", file);
            writeFailed = !sink.Restart();
            mClient->StartingAt(0);
            mTotalSize = mClient->GetTotalLenght();
        }
        else if (order.mStartingPosition == 0 && !openSink())
        {
            mStatus = kDownloadFailed;
            return;
        }
        if (whole)
        {
            // What a later run needs to continue this download if it is cut.
            ResumeRecord record;
            record.mUrl = order.mUrl;
            record.mSize = order.mExpectedSize;
            record.mChecksum = order.mChecksum;
            record.mValidator = mClient->GetValidator();
            if (record.Describes(order.mUrl, order.mExpectedSize, order.mChecksum))
            {
                record.Save(file);
            }
            else
            {
                ResumeRecord::Remove(file);
            }
        }
        mProgress = mClient->GetProgress();
        while (!writeFailed && mClient->HasBytesToRead())
        {
            if (mClient->Read(out) == 0)
            {
                outcome = kDownloadStopped;
                break;
            }
            if (!out)
            {
                // A full disk, for one: the rest of the body would have nowhere to go.
                writeFailed = true;
                break;
            }
            mProgress = mClient->GetProgress();
            mDownloadedSize = mClient->GetPosition();
            if (!mStopQueue.IsEmpty())
            {
                mStopQueue.DropFront();
                outcome = kDownloadStopped;
                break;
            }
        }
        if (writeFailed)
        {
            const std::string reason =
                std::error_code(sink.Error() != 0 ? sink.Error() : EIO, std::generic_category())
                    .message();
            Log(ELogLevel::kError, "Cannot write ", file, ": ", reason);
            mFailure = "cannot write " + file.string() + ": " + reason;
            outcome = kDownloadFailed;
        }
        else if (mClient->GetResult() == HttpClient::kResultInterrupted)
        {
            outcome = kDownloadStopped;
        }
        else if (mClient->GetResult() == HttpClient::kResultFailed)
        {
            mFailure = "the download from " + RedactUrl(order.mUrl) + " failed";
            outcome = kDownloadFailed;
        }
    }
    else if (mClient->GetResult() == HttpClient::kResultConnectionError)
    {
        outcome = kDownloadStopped;
    }
    else
    {
        const int httpStatus = mClient->GetResponseStatus();
        mFailure =
            httpStatus != 0
                ? "server answered " + std::to_string(httpStatus) + " for " + RedactUrl(order.mUrl)
                : "cannot download " + RedactUrl(order.mUrl) + ": " + mClient->GetErrorText();
        Log(ELogLevel::kError, "Download failed: ", mFailure);
        outcome = kDownloadFailed;
    }

    timing.reset();
    if (outcome == kDownloadRunning)
    {
        Log(ELogLevel::kInfo, "Download complete (", file, ")");
        outcome = CheckDownload(order, sink);
        if (outcome == kDownloadComplete)
        {
            KeepIndexBeside(order);
        }
        // Verified or not, this file will not be continued: a failed one starts over.
        ResumeRecord::Remove(file);
        if (outcome == kDownloadFailed && mFailure.empty())
        {
            mFailure = "the download of " + RedactUrl(order.mUrl) + " failed its verification";
        }
    }
    else if (outcome == kDownloadStopped)
    {
        Log(ELogLevel::kInfo, "Download stopped at ", mClient->GetPosition(), " of ", mTotalSize,
            " bytes (", file, ")");
    }
    // A stopped transfer keeps every byte received for its resume.
    sink.Close();
    mStatus = outcome;
}

bool DownloaderBackgrounder::TryDelta(Data& order, const std::string& target)
{
    // A partial full download goes on as one; an image of unknown size is never verified, so
    // not rebuilt either.
    if (order.mBasis.empty() || order.mStartingPosition > 0 || order.mExpectedSize < 1)
    {
        return false;
    }
    DeltaDownload delta(*mClient, mProgress,
                        [this]
                        {
                            if (mStopQueue.IsEmpty())
                            {
                                return false;
                            }
                            mStopQueue.DropFront();
                            return true;
                        });
    const DeltaDownload::Result result =
        delta.Run(target, order.mFile, order.mBasis, order.mExpectedSize, order.mChecksum);
    mIndexText = delta.VerifiedIndexText();
    mIndexSize = delta.VerifiedIndex().mSize;
    mIndexMD5 = delta.VerifiedIndex().mMD5;
    switch (result)
    {
        case DeltaDownload::Result::kStopped:
            mStatus = kDownloadStopped;
            return true;
        case DeltaDownload::Result::kRebuilt:
            // The server's description decides, as for a full download.
            mTotalSize = order.mExpectedSize;
            // The status stays "running" until it is final: the manager reads it meanwhile. The
            // image was hashed as it was written: its checks are those of a full download.
            if (CheckDownload(order, delta.Output()) == kDownloadComplete)
            {
                delta.Output().Close();
                KeepIndexBeside(order);
                mStatus = kDownloadComplete;
                return true;
            }
            delta.Output().Close();
            Log(ELogLevel::kWarning,
                "The rebuilt image fails the download's checks; "
                "downloading the whole image");
            // An index whose chunks make another image than it describes is not kept either.
            mIndexText.clear();
            {
                boost::system::error_code error;
                RemoveRegularFile(fs::path(order.mFile), error);
            }
            return false;
        case DeltaDownload::Result::kFallback:
            return false;
    }
    return false;
}

std::uint32_t DownloaderBackgrounder::CheckDownload(const Data& order, HashingFileSink& sink)
{
    const CTiming timing("Verification", true);
    const std::string& file = order.mFile;
    mComputedChecksum.clear();
    // The file on the disk, flushed, must hold exactly the bytes that went through the digest.
    if (!sink.Finish())
    {
        Log(ELogLevel::kError, "Cannot verify ", file, ": ",
            std::error_code(sink.Error(), std::generic_category()).message());
        return kDownloadFailed;
    }
    mDownloadedSize = sink.Size();

    std::uint32_t result = kDownloadComplete;
    if (mTotalSize < 1)
    {
        Log(ELogLevel::kError, "Invalid expected size for ", order.mFile, " (", mTotalSize, ")");
    }
    else if (mDownloadedSize != mTotalSize)
    {
        Log(ELogLevel::kError, "The size of ", file, " is ", mDownloadedSize, " while ", mTotalSize,
            " is expected");
        result = kDownloadFailed;
    }

    if (order.mChecksum.empty())
    {
        // Without an expected checksum the file cannot be trusted: it would be installed
        // with administrator rights.
        Log(ELogLevel::kError, "No expected checksum for ", file, ". Can't verify download.");
        return kDownloadFailed;
    }

    mComputedChecksum = sink.Digest();
    Log(ELogLevel::kDebug, "Checksum : '", mComputedChecksum, "'. Expected: '", order.mChecksum,
        "'");
    if (mComputedChecksum != order.mChecksum)
    {
        Log(ELogLevel::kError, "Bad checksum for ", file);
        return kDownloadFailed;
    }
    if (result == kDownloadComplete)
    {
        mVerifiedFile = fs::path(file);
        mVerifiedIdentity = sink.FileIdentity();
    }
    return result;
}

void DownloaderBackgrounder::KeepIndexBeside(const Data& order)
{
    if (mIndexText.empty() || mIndexSize != mDownloadedSize || mIndexMD5 != mComputedChecksum)
    {
        return;
    }
    const fs::path index = DeltaBasis::IndexFor(order.mFile);
    const fs::path temporary = index.string() + ".new";
    boost::system::error_code error;
    {
        std::ofstream out(temporary.string(), std::ios::binary | std::ios::trunc);
        out.write(mIndexText.data(), static_cast<std::streamsize>(mIndexText.size()));
        out.close();
        if (!out)
        {
            error = boost::system::error_code(EIO, boost::system::generic_category());
        }
    }
    if (!error)
    {
        // A new file, never one written in place: the index may be linked to a kept one.
        fs::rename(temporary, index, error);
    }
    if (error)
    {
        // The next delta then cuts this image instead.
        Log(ELogLevel::kWarning, "Cannot keep the index of ", fs::path(order.mFile), ": ",
            error.message());
        fs::remove(temporary, error);
    }
}

bool DownloaderBackgrounder::IsVerifiedFileUnchanged() const
{
    if (mStatus != kDownloadComplete)
    {
        return false;
    }
    if (HashingFileSink::Identity::Of(mVerifiedFile) == mVerifiedIdentity)
    {
        return true;
    }
    Log(ELogLevel::kError, "The verified file ", mVerifiedFile,
        " has changed since its verification");
    return false;
}

}  // namespace Norvane::UpdateManager
