#include "Downloader.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>
#include <strings.h>

#include <algorithm>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <system_error>

#include "Check.h"
#include "DeltaDownload.h"
#include "FileRemoval.h"
#include "RedactUrl.h"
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
        mActive->Send([this, shared] { FtpDownload(shared); });
        return;
    }
    if (!StartsWithNoCase(shared->mUrl, "http"))
    {
        shared->mUrl = "http://" + shared->mUrl;
    }
    mActive->Send([this, shared] { HttpDownload(shared); });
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
            mStatus = kDownloadFailed;
        }
        else if (!TryDelta(*order, target))
        {
            Transfer(*order, target);
        }
    }
    catch (const std::exception& e)
    {
        Log(ELogLevel::kError, "Error while downloading ", url, " to ", order->mFile, " : ",
            e.what());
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

    fs::ofstream out(file, std::ios::binary | std::ios::app);
    // The error of a failed write to the file (EIO when the stream does not tell).
    int writeError = 0;
    mClient->StartingAt(order.mStartingPosition).Setup(target);
    mTotalSize = mClient->GetTotalLenght();

    if (mClient->HasSetupSucceeded())
    {
        if (order.mStartingPosition > 0 &&
            mClient->GetResponseStatus() == Poco::Net::HTTPResponse::HTTP_OK)
        {
            // The server ignored the range and sends the whole file: start the file over
            // instead of appending the whole body after the bytes already there.
            Log(ELogLevel::kWarning, "Server sent the whole file instead of the range from ",
                order.mStartingPosition, ", restarting ", file);
            out.close();
            out.open(file, std::ios::binary | std::ios::trunc);
            mClient->StartingAt(0);
            mTotalSize = mClient->GetTotalLenght();
        }
        mProgress = mClient->GetProgress();
        while (mClient->HasBytesToRead())
        {
            errno = 0;
            if (mClient->Read(out) == 0)
            {
                mStatus = kDownloadStopped;
                break;
            }
            if (!out)
            {
                // A full disk, for one: the rest of the body would have nowhere to go.
                writeError = errno != 0 ? errno : EIO;
                break;
            }
            mProgress = mClient->GetProgress();
            mDownloadedSize = mClient->GetPosition();
            if (!mStopQueue.IsEmpty())
            {
                mStopQueue.DropFront();
                mStatus = kDownloadStopped;
                break;
            }
        }
        if (writeError != 0)
        {
            Log(ELogLevel::kError, "Cannot write ", file, ": ",
                std::error_code(writeError, std::generic_category()).message());
            mStatus = kDownloadFailed;
        }
        else if (mClient->GetResult() == HttpClient::kResultInterrupted)
        {
            mStatus = kDownloadStopped;
        }
        else if (mClient->GetResult() == HttpClient::kResultFailed)
        {
            mStatus = kDownloadFailed;
        }
    }
    else
    {
        mStatus = mClient->GetResult() == HttpClient::kResultConnectionError ? kDownloadStopped
                                                                             : kDownloadFailed;
    }

    out.close();
    Log(ELogLevel::kInfo, "Download complete (", file, ")");
    if (mStatus == kDownloadRunning)
    {
        mStatus = CheckDownload(order, order.mFile);
    }
}

bool DownloaderBackgrounder::TryDelta(Data& order, const std::string& target)
{
    // A partial full download goes on as one.
    if (order.mBasis.empty() || order.mStartingPosition > 0)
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
    switch (delta.Run(target, order.mFile, order.mBasis, order.mExpectedSize, order.mChecksum))
    {
        case DeltaDownload::Result::kStopped:
            mStatus = kDownloadStopped;
            return true;
        case DeltaDownload::Result::kRebuilt:
            // The server's description decides, as for a full download.
            mTotalSize = order.mExpectedSize;
            // The status stays "running" until it is final: the manager reads it meanwhile.
            if (CheckDownload(order, order.mFile) == kDownloadComplete)
            {
                mStatus = kDownloadComplete;
                return true;
            }
            Log(ELogLevel::kWarning,
                "The rebuilt image fails the download's checks; "
                "downloading the whole image");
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

std::uint32_t DownloaderBackgrounder::CheckDownload(const Data& order, const std::string& file)
{
    std::uint32_t result = kDownloadComplete;
    if (mTotalSize < 1)
    {
        Log(ELogLevel::kError, "Invalid expected size for ", order.mFile, " (", mTotalSize, ")");
    }
    else
    {
        mDownloadedSize = Check::ComputeSize(file);
        if (mDownloadedSize != mTotalSize)
        {
            Log(ELogLevel::kError, "The size of ", file, " is ", mDownloadedSize, " while ",
                mTotalSize, " is expected");
            result = kDownloadFailed;
        }
    }

    mComputedChecksum.clear();
    if (order.mChecksum.empty())
    {
        // Without an expected checksum the file cannot be trusted: it would be installed
        // with administrator rights.
        Log(ELogLevel::kError, "No expected checksum for ", file, ". Can't verify download.");
        return kDownloadFailed;
    }

    mComputedChecksum = Check::ComputeChecksum(file);
    Log(ELogLevel::kDebug, "Checksum : '", mComputedChecksum, "'. Expected: '", order.mChecksum,
        "'");
    if (mComputedChecksum == order.mChecksum)
    {
        return result;
    }
    Log(ELogLevel::kError, "Bad checksum for ", file);
    return kDownloadFailed;
}

}  // namespace Norvane::UpdateManager
