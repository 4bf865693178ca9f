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
// (Range), handing the body out in chunks of at most kChunkSize bytes into any stream. A body of
// announced length is taken from the socket in blocks of kBlockSize bytes beneath those chunks.
// Calling order: StartingAt (optional), Setup, HasSetupSucceeded; while HasBytesToRead, Read;
// then GetResult. Driven by one thread at a time; progress, position and lengths are atomics so
// that other threads may read them.
class HttpClient
{
public:
    static constexpr std::size_t kChunkSize = 8192;
    // Largest single socket read of a body of announced length.
    static constexpr std::size_t kBlockSize = 256 * 1024;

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

    // Reads the complete length from a Content-Range value ("bytes */SIZE" or
    // "bytes A-B/SIZE"). False when it is missing, "*", negative, or larger than int64.
    static bool ParseCompleteLength(const std::string& contentRange, std::int64_t& size);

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

    // Reads up to kChunkSize body bytes into out; returns how many came (0 when none). Pass the
    // same stream to every Read of one response: the position is asked of it once, after the
    // first chunk, and counted from there.
    std::int64_t Read(std::ostream& out);

    double GetProgress() const { return mProgress.load(); }
    // mStartingAt + mContentLength: the size of the whole resource once this body is read.
    std::int64_t GetTotalLenght() const { return mStartingAt.load() + mContentLength.load(); }
    std::int64_t GetPosition() const { return mPosition.load(); }
    int GetResult() const { return mResult; }
    // HTTP status of the last response; 0 when the last Setup got none.
    int GetResponseStatus() const { return mResponseStatus; }
    // What went wrong with the last Setup's connection or URL, in one line ("Connection
    // refused"); empty when nothing did.
    const std::string& GetErrorText() const { return mErrorText; }
    // The response's validator for a later If-Range: its ETag when strong, else its
    // Last-Modified; empty when it gave neither.
    const std::string& GetValidator() const { return mValidator; }
    // Sends If-Range with this validator along with the next ranged requests (empty: none), so
    // that a server whose resource changed answers with the whole new resource.
    HttpClient& IfRange(const std::string& validator);

protected:
    void SetResult(int result) { mResult = result; }

private:
    // Makes the session fit the URI: scheme, host, port and proxy; resets it when they change.
    void AdjustSession(const std::string& scheme, const std::string& host, std::uint16_t port);
    // Position over the whole resource length, 0 when that length is 0.
    double ComputeProgress() const;
    // Forgets the response stream; closes the connection unless the body was read to its end.
    void EndResponse();
    // Takes the body bytes that the session read along with the header into the block, so that
    // the rest of the body can come straight from the socket.
    void StartBlockReading();
    // Reads one chunk through the response stream, or out of the block, refilled from the
    // socket; returns the bytes written to out.
    std::int64_t ReadFromStream(std::ostream& out);
    std::int64_t ReadFromBlock(std::ostream& out);
    // Receives up to unread body bytes (at most kBlockSize) into the empty block; false at the
    // end of the connection or on an error, which it logs and records.
    bool RefillBlock(std::int64_t unread);
    // Sets the position after count more bytes went to out.
    void UpdatePosition(std::ostream& out);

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
    std::string mErrorText;
    std::string mValidator;
    std::string mIfRange;

    // Block reading of the current body: whether it is on, the block and its unread part
    // [mBlockBegin, mBlockEnd), whether the socket has ended (mBodyEnded) or failed
    // (mBodyBroken), and whether the server sent more than it announced, which leaves the
    // connection unfit for another request.
    bool mBlockReading = false;
    std::unique_ptr<char[]> mBlock;
    std::size_t mBlockBegin = 0;
    std::size_t mBlockEnd = 0;
    bool mBodyEnded = false;
    bool mBodyBroken = false;
    bool mSurplusBytes = false;
    // Position of the output before this response's first byte; -1 until the first chunk.
    std::int64_t mOutputBase = -1;
};

}  // namespace Norvane::UpdateManager
