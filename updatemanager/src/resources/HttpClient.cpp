/*
 * Sends one GET request per Setup call over a kept-alive POCO session and then lets the caller
 * pull the response body into any ostream. The session is switched, re-aimed or reset as the
 * scheme, host, port or proxy change. The expected order is StartingAt and IfRange, then Setup,
 * then a loop of HasBytesToRead and Read until it returns false, after which mResult tells how the
 * transfer ended. A body with an announced length that is not chunked is read straight from the
 * socket in blocks that never go past its end. Any other body goes through POCO's response stream.
 * EndResponse keeps the connection for the next request only when the whole announced body, and
 * nothing more, was read.
 */
#include "HttpClient.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <locale>
#include <mutex>

#include "ProxyFromEnvironment.h"
#include "RedactUrl.h"
#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

namespace
{

const char* const kCategory = "web";

// Writes a response header as the response object formats it; the text is only built when the
// log engine lets the message through.
struct ResponseHeaderText
{
    // A reference to a response on Setup's stack, so it is only used inside the log call that
    // formats it.
    const Poco::Net::HTTPResponse& mResponse;
};

std::ostream& operator<<(std::ostream& out, const ResponseHeaderText& header)
{
    header.mResponse.write(out);
    return out;
}

// POCO's exceptions keep their detail in the message; what() holds only their name.
std::string Describe(const std::exception& error)
{
    // displayText joins the exception's name and its message, e.g. a timeout's text with the host
    // it happened on.
    if (const auto* pocoError = dynamic_cast<const Poco::Exception*>(&error))
    {
        return pocoError->displayText();
    }
    return error.what();
}

// Whether url starts with prefix, compared upper-cased through the current locale.
bool StartsWithNoCase(const std::string& url, const std::string& prefix)
{
    if (url.size() < prefix.size())
    {
        return false;
    }
    const std::locale locale;
    for (std::size_t index = 0; index < prefix.size(); ++index)
    {
        if (std::toupper(url[index], locale) != std::toupper(prefix[index], locale))
        {
            return false;
        }
    }
    return true;
}

Poco::Net::Context::Ptr DefaultTlsContext()
{
    // A function-local static is built once, on the first HTTPS session of a client that was given
    // no context, and every such client shares it from then on.
    static const Poco::Net::Context::Ptr sContext = HttpClient::CreateTlsContext();
    return sContext;
}

}  // namespace

// Ten seconds: a Timespan is built from seconds and microseconds.
const Poco::Timespan HttpClient::kDefaultTimeout(10, 0);

// The first session is a plain HTTP one with no host yet, which matches the "http" scheme recorded
// here; AdjustSession sets the host and port before each request.
HttpClient::HttpClient(Poco::Timespan timeout, Poco::Net::Context::Ptr tlsContext)
    : mSession(std::make_unique<Poco::Net::HTTPClientSession>()),
      mTimeout(timeout),
      mTlsContext(std::move(tlsContext)),
      mSessionScheme("http")
{
    mSession->setTimeout(mTimeout);
    mSession->setKeepAlive(true);
}

HttpClient::~HttpClient() = default;

Poco::Net::Context::Ptr HttpClient::CreateTlsContext(const std::string& caFile)
{
    static std::once_flag sInitialized;
    // initializeSSL runs once per process, however many contexts are created.
    std::call_once(sInitialized, [] { Poco::Net::initializeSSL(); });
    Poco::Net::Context::Params params;
    params.caLocation = caFile;
    // An empty caFile selects the system's default CAs; a given one becomes the only trust source.
    params.loadDefaultCAs = caFile.empty();
    // Strict, because the relaxed mode skips the host-name check for loopback addresses.
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    // An untrusted certificate ends the handshake; it is never accepted on request.
    context->setInvalidCertificateHandler(new Poco::Net::RejectCertificateHandler(false));
    return context;
}

HttpClient& HttpClient::StartingAt(std::int64_t offset)
{
    // Read once by Setup, so the value stored before Setup applies to that request; zero or a
    // negative value sends no Range header.
    mStartingAt.store(offset);
    return *this;
}

HttpClient& HttpClient::IfRange(const std::string& validator)
{
    mIfRange = validator;
    return *this;
}

// Clears every per-request field and ends a response still open, so a half-read body from the
// previous request cannot be mistaken for this one's. Success shows in mSetupSucceeded; a bad URL
// sets kResultFailed and a failed exchange sets kResultConnectionError.
HttpClient& HttpClient::Setup(const std::string& url)
{
    mErrorText.clear();
    mValidator.clear();
    mResult = kResultNone;
    mProgress.store(0.0);
    mBytesRead = 0;
    mSetupSucceeded = false;
    mResponseStatus = 0;
    if (mResponseStream)
    {
        EndResponse();
    }
    mBlockReading = false;
    mBlockBegin = 0;
    mBlockEnd = 0;
    mBodyEnded = false;
    mBodyBroken = false;
    mSurplusBytes = false;
    mOutputBase = -1;

    std::string fullUrl = url;
    if (!StartsWithNoCase(url, "http:/") && !StartsWithNoCase(url, "https:/"))
    {
        fullUrl = "http://" + url;
    }
    CLog* log = CSingleton<CLog>::getInstance();
    Poco::URI uri;
    try
    {
        uri = Poco::URI(fullUrl);
    }
    catch (const Poco::SyntaxException& error)
    {
        // Nothing was sent: the request itself is unusable, which no retry can mend.
        log->buildLog(kCategory, ELogLevel::kError, "Invalid URL ", RedactUrl(url), ": ",
                      error.displayText());
        mErrorText = "invalid URL: " + error.displayText();
        mResult = kResultFailed;
        return *this;
    }
    log->buildLog(kCategory, ELogLevel::kDebug, "Request URI: ", RedactUrl(uri.toString()));

    Poco::Net::HTTPResponse response;
    try
    {
        AdjustSession(uri.getScheme(), uri.getHost(), uri.getPort());

        // An empty path becomes "/", also in front of a query ("?q" alone is no valid target).
        std::string target = uri.getPathAndQuery();
        if (uri.getPath().empty())
        {
            target.insert(0, "/");
        }
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        if (!uri.getUserInfo().empty())
        {
            std::string user;
            std::string password;
            Poco::Net::HTTPCredentials::extractCredentials(uri, user, password);
            // The password itself never reaches the log; only whether one is present does.
            log->buildLog(kCategory, ELogLevel::kDebug, "Authenticate with ", user, ":",
                          password.empty() ? "" : "***");
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }
        const std::int64_t startingAt = mStartingAt.load();
        if (startingAt > 0)
        {
            // An offset of 1000 asks for "bytes=1000-". With If-Range, a server whose validator no
            // longer matches answers 200 with the whole resource instead of 206.
            request.set("Range", "bytes=" + std::to_string(startingAt) + "-");
            if (!mIfRange.empty())
            {
                request.set("If-Range", mIfRange);
            }
        }

        mSession->sendRequest(request);
        mResponseStream = &mSession->receiveResponse(response);
        // Set right after the response arrives so that EndResponse resets a connection whose body
        // is left unread.
        mBodyPending = true;
        if (!mResponseStream || mResponseStream->fail())
        {
            EndResponse();
            mSession->reset();
            mErrorText = "no response";
            mResult = kResultConnectionError;
            return *this;
        }
        log->buildLog(kCategory, ELogLevel::kDebug,
                      "Response Header: ", ResponseHeaderText{response});

        // POCO gives -1 when the response has no Content-Length, which keeps block reading off and
        // makes EndResponse reset the connection.
        mAnnouncedLength = response.getContentLength64();
        mContentLength.store(mAnnouncedLength);
        const Poco::Net::HTTPResponse::HTTPStatus status = response.getStatus();
        mResponseStatus = static_cast<int>(status);
        // A weak ETag ("W/...") may not be used with If-Range; Last-Modified then stands in.
        const std::string etag = response.get("ETag", std::string());
        if (!etag.empty() && etag.rfind("W/", 0) != 0)
        {
            mValidator = etag;
        }
        else
        {
            mValidator = response.get("Last-Modified", std::string());
        }
        mSetupSucceeded = status == Poco::Net::HTTPResponse::HTTP_OK ||
                          status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT;

        if (status == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
        {
            // "bytes */SIZE": what is left of the resource past the offset.
            const std::string& contentRange = response.get("Content-Range");
            std::int64_t size = 0;
            if (contentRange.find('/') == std::string::npos)
            {
                // No length given: the set-up simply fails, as for any other 416.
            }
            else if (!ParseCompleteLength(contentRange, size))
            {
                log->buildLog(kCategory, ELogLevel::kError,
                              "Bad response header: Content-Range: ", contentRange);
                mResult = kResultFailed;
            }
            else
            {
                const std::int64_t left = size - startingAt;
                mContentLength.store(left);
                mSetupSucceeded = left == 0;
            }
        }
        // Block reading needs a known end to stop at, so chunked and unannounced bodies stay on
        // the response stream.
        if ((status == Poco::Net::HTTPResponse::HTTP_OK ||
             status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT) &&
            mAnnouncedLength >= 0 && !response.getChunkedTransferEncoding())
        {
            StartBlockReading();
        }
    }
    catch (const std::exception& error)
    {
        // Covers failures of AdjustSession, sendRequest and receiveResponse; the session is reset
        // because its connection state is unknown.
        mErrorText = Describe(error);
        log->buildLog(kCategory, ELogLevel::kError, "Error connecting to ", RedactUrl(url), ": ",
                      mErrorText);
        mSetupSucceeded = false;
        mResponseStream = nullptr;
        mBodyPending = false;
        mSession->reset();
        mResult = kResultConnectionError;
        return *this;
    }
    mProgress.store(ComputeProgress());
    return *this;
}

bool HttpClient::HasBytesToRead()
{
    if (!mResponseStream)
    {
        return false;
    }
    // In block mode the end is the one RefillBlock saw on the socket, since the response stream is
    // not read.
    const bool ended = mBlockReading ? mBodyEnded : mResponseStream->eof();
    // With 1000 bytes announced and 600 read when the body ends, the result is kResultInterrupted.
    if (ended && mAnnouncedLength >= 0 && mBytesRead < mAnnouncedLength)
    {
        // The connection closed normally before the announced length, as proxies and load
        // balancers do on long downloads: what came is kept and the rest can be asked again.
        CSingleton<CLog>::getInstance()->buildLog(kCategory, ELogLevel::kWarning,
                                                  "The connection ended after ", mBytesRead, " of ",
                                                  mAnnouncedLength, " announced body bytes");
        EndResponse();
        mSession->reset();
        mResult = kResultInterrupted;
        return false;
    }
    if (ended || mBytesRead >= mContentLength.load())
    {
        mResult = kResultFinished;
        EndResponse();
        return false;
    }
    if (mBlockReading ? !mBodyBroken : mResponseStream->good())
    {
        return true;
    }
    EndResponse();
    mSession->reset();
    // A broken body counts as interrupted while the output position is short of the total length,
    // and as failed otherwise.
    mResult = mPosition.load() < GetTotalLenght() ? kResultInterrupted : kResultFailed;
    return false;
}

std::int64_t HttpClient::Read(std::ostream& out)
{
    if (!mResponseStream)
    {
        return 0;
    }
    const std::int64_t count = mBlockReading ? ReadFromBlock(out) : ReadFromStream(out);
    if (count > 0)
    {
        mBytesRead += count;
        // Only a read that delivered bytes moves the position and progress.
        UpdatePosition(out);
        mProgress.store(ComputeProgress());
    }
    return count;
}

std::int64_t HttpClient::ReadFromStream(std::ostream& out)
{
    // read waits for a full chunk or the end; gcount gives the bytes of a short last read.
    mResponseStream->read(mBuffer, static_cast<std::streamsize>(kChunkSize));
    const std::int64_t count = mResponseStream->gcount();
    if (count > 0)
    {
        out.write(mBuffer, static_cast<std::streamsize>(count));
    }
    // A bad stream leaves the connection in an unknown state, so it is not reused.
    if (mResponseStream->bad())
    {
        mSession->reset();
    }
    return count;
}

std::int64_t HttpClient::ReadFromBlock(std::ostream& out)
{
    // The remaining announced bytes cap each read: with 1000 announced and 900 read, at most 100
    // are wanted.
    const std::int64_t left = mAnnouncedLength - mBytesRead;
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(kChunkSize)));
    std::size_t count = 0;
    while (count < wanted)
    {
        // The refill asks for no more than what is still unread, so the socket is never read past
        // this body.
        if (mBlockBegin == mBlockEnd && !RefillBlock(left - static_cast<std::int64_t>(count)))
        {
            break;
        }
        const std::size_t taken = std::min(wanted - count, mBlockEnd - mBlockBegin);
        out.write(mBlock.get() + mBlockBegin, static_cast<std::streamsize>(taken));
        mBlockBegin += taken;
        count += taken;
    }
    return static_cast<std::int64_t>(count);
}

void HttpClient::StartBlockReading()
{
    if (!mBlock)
    {
        mBlock = std::make_unique<char[]>(kBlockSize);
    }
    // POCO has already read the first body bytes into its own buffer together with the header;
    // they are taken out here because block reads go to the socket directly. With 10 bytes
    // announced and 15 buffered, 10 are kept and the surplus flag makes EndResponse reset the
    // connection.
    Poco::Buffer<char> pending(0);
    mSession->drainBuffer(pending);
    // Bytes past the announced end belong to no request of ours.
    mSurplusBytes = static_cast<std::int64_t>(pending.size()) > mAnnouncedLength;
    mBlockEnd = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(pending.size()), mAnnouncedLength));
    if (mBlockEnd > 0)
    {
        std::memcpy(mBlock.get(), pending.begin(), mBlockEnd);
    }
    mBlockBegin = 0;
    mBlockReading = true;
}

bool HttpClient::RefillBlock(std::int64_t unread)
{
    mBlockBegin = 0;
    mBlockEnd = 0;
    // After an end or a failure the socket is not read again for this body.
    if (unread <= 0 || mBodyEnded || mBodyBroken)
    {
        return false;
    }
    try
    {
        // Never past the announced end, so that the next response stays on the connection.
        const int wanted =
            static_cast<int>(std::min<std::int64_t>(unread, static_cast<std::int64_t>(kBlockSize)));
        // A count of zero means the peer closed the connection; a timeout or socket error throws
        // into the catch below.
        const int received = mSession->socket().receiveBytes(mBlock.get(), wanted);
        if (received <= 0)
        {
            mBodyEnded = true;
            return false;
        }
        mBlockEnd = static_cast<std::size_t>(received);
        return true;
    }
    catch (const std::exception& error)
    {
        CSingleton<CLog>::getInstance()->buildLog(
            kCategory, ELogLevel::kError, "Error reading the response body: ", Describe(error));
        mBodyBroken = true;
        mSession->reset();
        return false;
    }
}

void HttpClient::UpdatePosition(std::ostream& out)
{
    if (out.fail())
    {
        mPosition.store(-1);
        return;
    }
    // tellp is asked once per response; the base it yields is then shifted by the bytes counted.
    if (mOutputBase < 0)
    {
        // Asked once per response (for a file it costs a seek), then counted.
        const std::streamoff position = out.tellp();
        if (out.fail() || position < 0)
        {
            mPosition.store(-1);
            return;
        }
        // If tellp gives 5100 after 100 bytes of this response, the base is 5000, and every later
        // position is 5000 plus the bytes read.
        mOutputBase = static_cast<std::int64_t>(position) - mBytesRead;
    }
    mPosition.store(mOutputBase + mBytesRead);
}

void HttpClient::AdjustSession(const std::string& scheme, const std::string& host,
                               std::uint16_t port)
{
    // HTTP and HTTPS need different session classes, so a change of scheme replaces the session
    // and drops its connection.
    if (scheme != mSessionScheme)
    {
        std::unique_ptr<Poco::Net::HTTPClientSession> session;
        if (scheme == "https")
        {
            session = std::make_unique<Poco::Net::HTTPSClientSession>(
                mTlsContext ? mTlsContext : DefaultTlsContext());
        }
        else
        {
            session = std::make_unique<Poco::Net::HTTPClientSession>();
        }
        session->setTimeout(mTimeout);
        // Without keep-alive POCO closes the connection after every request.
        session->setKeepAlive(true);
        session->setHost(host);
        session->setPort(port);
        mSession = std::move(session);
        mSessionScheme = scheme;
    }
    else if (host != mSession->getHost() || port != mSession->getPort())
    {
        // Same scheme, other server: the old connection is closed and the session is aimed at the
        // new host and port.
        mSession->reset();
        mSession->setHost(host);
        mSession->setPort(port);
    }

    // A proxy found in the environment for this scheme and host wins over the process-wide POCO
    // setting.
    const Poco::Net::HTTPClientSession::ProxyConfig proxy =
        ProxyFromEnvironment(scheme, host)
            .value_or(Poco::Net::HTTPClientSession::getGlobalProxyConfig());
    const Poco::Net::HTTPClientSession::ProxyConfig& current = mSession->getProxyConfig();
    // The session is reset only when the proxy settings differ, so a kept-alive connection
    // survives a request with the same proxy.
    if (proxy.host != current.host || proxy.port != current.port ||
        proxy.username != current.username || proxy.password != current.password ||
        proxy.nonProxyHosts != current.nonProxyHosts)
    {
        mSession->reset();
        mSession->setProxyConfig(proxy);
        if (!proxy.host.empty())
        {
            CSingleton<CLog>::getInstance()->buildLog(kCategory, ELogLevel::kDebug, "Using proxy ",
                                                      proxy.host, ":", proxy.port);
        }
    }
}

double HttpClient::ComputeProgress() const
{
    const std::int64_t total = GetTotalLenght();
    // A zero total would divide by zero; progress then stays at 0.
    if (total == 0)
    {
        return 0.0;
    }
    return static_cast<double>(mPosition.load()) / static_cast<double>(total);
}

// Ending a response keeps the connection only when exactly the announced body was read and nothing
// was buffered past it. An unknown length always resets a connection that still had a body
// pending.
void HttpClient::EndResponse()
{
    mResponseStream = nullptr;
    // A connection with unread body bytes on it cannot carry the next request.
    if (mBodyPending &&
        (mSurplusBytes || !(mAnnouncedLength >= 0 && mBytesRead == mAnnouncedLength)))
    {
        mSession->reset();
    }
    mBodyPending = false;
}

bool HttpClient::ParseCompleteLength(const std::string& contentRange, std::int64_t& size)
{
    const std::size_t slash = contentRange.rfind('/');
    if (slash == std::string::npos)
    {
        return false;
    }
    const char* begin = contentRange.data() + slash + 1;
    const char* end = contentRange.data() + contentRange.size();
    std::int64_t value = 0;
    const auto [ptr, error] = std::from_chars(begin, end, value);
    // A length that does not fit a signed 64-bit count, or a negative one, is refused: the
    // remaining length is computed from it by subtraction.
    if (begin == end || *begin == '-' || error != std::errc() || ptr != end)
    {
        return false;
    }
    size = value;
    return true;
}

}  // namespace Norvane::UpdateManager
