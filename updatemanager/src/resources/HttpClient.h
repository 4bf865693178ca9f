#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace Norvane::UpdateManager
{

// One HTTP GET at a time over a session kept between requests, optionally from a byte offset
// (Range), handing the body out in chunks of at most kChunkSize bytes into any stream.
// Calling order: StartingAt (optional), Setup, HasSetupSucceeded; while HasBytesToRead, Read;
// then GetResult. Driven by one thread at a time; progress, position and lengths are atomics so
// that other threads may read them.
class HttpClient
{
public:
    static constexpr std::size_t kChunkSize = 8192;

    // Result codes of GetResult. Value 2 is not used.
    static constexpr int kResultNone = 0;
    static constexpr int kResultFinished = 1;
    static constexpr int kResultFailed = 3;
    static constexpr int kResultInterrupted = 4;
    static constexpr int kResultConnectionError = 5;

    static const Poco::Timespan kDefaultTimeout;

    // timeout applies to connecting, sending and every receive. tlsContext is used for https
    // URLs; null means the system's CA store with peer verification (DefaultTlsContext()).
    explicit HttpClient(Poco::Timespan timeout = kDefaultTimeout,
                        Poco::Net::Context::Ptr tlsContext = Poco::Net::Context::Ptr());
    virtual ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A client context that verifies the server's certificate and host name against the CA
    // certificates of caFile, or against the system's CA store when caFile is empty.
    static Poco::Net::Context::Ptr CreateTlsContext(const std::string& caFile = std::string());

    // Requests from this byte offset on (0: the whole resource) until changed.
    HttpClient& StartingAt(std::int64_t offset);

    // Sends the GET and reads the response header. A URL without "http:/" or "https:/" at its
    // start gets "http://" in front. Failures are reported through GetResult and
    // HasSetupSucceeded: a URL that Poco::URI rejects gives kResultFailed without a request.
    HttpClient& Setup(const std::string& url);

    bool HasSetupSucceeded() const { return mSetupSucceeded; }

    // Whether another Read is due; when not, the final result code has been set.
    bool HasBytesToRead();

    // Reads up to kChunkSize body bytes into out; returns how many came (0 when none).
    std::int64_t Read(std::ostream& out);

    double GetProgress() const { return mProgress.load(); }
    // mStartingAt + mContentLength: the size of the whole resource once this body is read.
    std::int64_t GetTotalLenght() const { return mStartingAt.load() + mContentLength.load(); }
    std::int64_t GetPosition() const { return mPosition.load(); }
    int GetResult() const { return mResult; }
    // HTTP status of the last response; 0 when the last Setup got none.
    int GetResponseStatus() const { return mResponseStatus; }

protected:
    void SetResult(int result) { mResult = result; }

private:
    // Makes the session fit the URI: scheme, host, port and proxy; resets it when they change.
    void AdjustSession(const std::string& scheme, const std::string& host, std::uint16_t port);
    // Position over the whole resource length, 0 when that length is 0.
    double ComputeProgress() const;
    // Forgets the response stream; closes the connection unless the body was read to its end.
    void EndResponse();

    std::unique_ptr<Poco::Net::HTTPClientSession> mSession;
    std::istream* mResponseStream = nullptr;
    char mBuffer[kChunkSize];
    std::int64_t mBytesRead = 0;
    std::atomic<double> mProgress{0.0};
    std::atomic<std::int64_t> mPosition{0};
    int mResult = kResultNone;
    bool mSetupSucceeded = false;
    std::atomic<std::int64_t> mContentLength{0};
    std::atomic<std::int64_t> mStartingAt{0};

    Poco::Timespan mTimeout;
    Poco::Net::Context::Ptr mTlsContext;
    // Scheme the current session speaks: "http" or "https".
    std::string mSessionScheme;
    // Body length the server announced for the current response (-1: none), and whether a
    // body is still unread on the connection, which then cannot carry another request.
    std::int64_t mAnnouncedLength = -1;
    bool mBodyPending = false;
    int mResponseStatus = 0;
};

}  // namespace Norvane::UpdateManager
