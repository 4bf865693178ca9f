/*
 * Serves a socket path from one io_context thread. Start puts a listening socket in place, and
 * Accept then loops on incoming connections. Each connection gets a Session that reads one frame
 * at a time and passes its dictionary, with the peer's credentials, to the handler. When the
 * client asked for a reply and the handler gave one, the Session writes it back before reading the
 * next frame. Sessions are owned only by the shared_ptr their pending handlers capture; the server
 * keeps weak pointers, which Stop uses to close sockets still open. Stop runs the shutdown on the
 * server thread, joins it, and removes the path only if it still names the socket Start put there.
 */
#include "IPCServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "IPCFrame.h"
#include "PeerCredentials.h"
#include "basictools/logger/CLog.h"

namespace Norvane::IPC
{

using boost::asio::local::stream_protocol;

namespace
{

void LogError(const std::string& text, const std::string& detail)
{
    CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError, text, detail);
}

}  // namespace

// A session lives only while a pending read or write captures self. When a frame ends the chain
// (read error, refused size, malformed frame, handler exception, failed write), nothing holds the
// session, and destroying it closes its socket.
class IPCServer::Session : public std::enable_shared_from_this<Session>
{
public:
    Session(IPCServer& server, stream_protocol::socket socket, const Peer& peer)
        : mServer(server), mSocket(std::move(socket)), mPeer(peer)
    {
    }

    void ReadHeader()
    {
        auto self = shared_from_this();
        boost::asio::async_read(
            mSocket, boost::asio::buffer(mHeader),
            [self](const boost::system::error_code& error, std::size_t)
            {
                const std::uint32_t bodySize = IPCFrame::BodySize(self->mHeader.data());
                if (error)
                {
                    return;
                }
                // An out-of-range size is logged, and the session ends, so the client sees the
                // connection close.
                if (bodySize < IPCFrame::kMinBodySize || bodySize > IPCFrame::kMaxBodySize)
                {
                    LogError("Refused a message of size ", std::to_string(bodySize));
                    return;
                }
                self->mBody.resize(bodySize);
                boost::asio::async_read(
                    self->mSocket, boost::asio::buffer(&self->mBody[0], self->mBody.size()),
                    [self](const boost::system::error_code& bodyError, std::size_t)
                    {
                        // A failed body read, such as the client closing, ends the session without
                        // a log entry.
                        if (!bodyError)
                        {
                            self->Handle();
                        }
                    });
            });
    }

    void Close()
    {
        boost::system::error_code ignored;
        mSocket.close(ignored);
    }

private:
    void Handle()
    {
        IPCFrame frame;
        // A frame flagged as a reply is refused, because clients send only requests.
        if (!IPCFrame::Decode(mBody, frame) || (frame.mFlags & IPCFrame::kIsReply) != 0)
        {
            LogError("Malformed message from process ", std::to_string(mPeer.mPid));
            return;
        }
        std::optional<IPCDictionary> reply;
        try
        {
            // The handler runs on the server thread, so a slow handler holds up every session and
            // further accepts. If it throws, only this session ends.
            reply = mServer.mHandler(frame.mDictionary, mPeer);
        }
        catch (const std::exception& error)
        {
            LogError("Request handler failed: ", error.what());
            return;
        }
        // When no reply was asked for or none was given, the next frame is read at once. A reply
        // to a request that did not expect one is discarded.
        if ((frame.mFlags & IPCFrame::kExpectsReply) == 0 || !reply)
        {
            ReadHeader();
            return;
        }
        // The reply carries the request's id so the client can match it to its pending request.
        auto out = std::make_shared<const std::string>(
            IPCFrame::Encode(frame.mId, IPCFrame::kIsReply, *reply));
        auto self = shared_from_this();
        // The capture of out keeps the encoded reply alive until the write has completed.
        boost::asio::async_write(mSocket, boost::asio::buffer(*out),
                                 [self, out](const boost::system::error_code& error, std::size_t)
                                 {
                                     if (!error)
                                     {
                                         self->ReadHeader();
                                     }
                                 });
    }

    IPCServer& mServer;
    stream_protocol::socket mSocket;
    const Peer mPeer;
    std::array<unsigned char, IPCFrame::kHeaderSize> mHeader{};
    std::string mBody;
};

IPCServer::IPCServer(std::string socketPath, Handler handler)
    : mSocketPath(std::move(socketPath)),
      mHandler(std::move(handler)),
      mAcceptor(mIo),
      mAcceptRetry(mIo)
{
}

IPCServer::~IPCServer()
{
    Stop();
}

// Returns true when the path is free: either nothing is there, or a socket that no server answers
// on, which is then removed. A path that is not a socket, or that has a live server, is left
// alone.
bool IPCServer::RemoveStaleSocket()
{
    struct stat info
    {
    };
    // Any lstat failure, most often a missing path, counts as free; bind reports a real problem
    // later.
    if (::lstat(mSocketPath.c_str(), &info) != 0)
    {
        return true;
    }
    if (!S_ISSOCK(info.st_mode))
    {
        LogError("Not a socket, left in place: ", mSocketPath);
        return false;
    }
    boost::system::error_code error;
    stream_protocol::socket probe(mIo);
    // A successful connect means another server is live on the path; a failed one marks the socket
    // as stale.
    probe.connect(stream_protocol::endpoint(mSocketPath), error);
    if (!error)
    {
        LogError("Another server answers on ", mSocketPath);
        return false;
    }
    if (::unlink(mSocketPath.c_str()) != 0)
    {
        LogError("Cannot remove the stale socket ", mSocketPath);
        return false;
    }
    return true;
}

bool IPCServer::Start()
{
    // Start on a running server returns true and changes nothing.
    if (mThread.joinable())
    {
        return true;
    }
    // The socket is made under a temporary name and renamed into place once it listens, so
    // that a client never finds a socket that refuses connections.
    const std::string temporary = mSocketPath + ".new" + std::to_string(::getpid());
    try
    {
        if (!RemoveStaleSocket())
        {
            return false;
        }
        ::unlink(temporary.c_str());
        // restart lets run work again after an earlier Stop made it return.
        mIo.restart();
        mAcceptor.open(stream_protocol());
        mAcceptor.bind(stream_protocol::endpoint(temporary));
        mAcceptor.listen();
        struct stat info
        {
        };
        // 0666 lets clients of any user connect. rename replaces the path in one step, so the
        // socket appears there already listening.
        if (::chmod(temporary.c_str(), 0666) != 0 ||
            std::rename(temporary.c_str(), mSocketPath.c_str()) != 0 ||
            ::lstat(mSocketPath.c_str(), &info) != 0)
        {
            throw std::runtime_error("cannot put the socket in place");
        }
        // The device and inode are recorded so that Stop removes this socket and not one another
        // server has put in place since.
        mSocketDevice = info.st_dev;
        mSocketInode = info.st_ino;
    }
    catch (const std::exception& error)
    {
        LogError("Cannot serve " + mSocketPath + ": ", error.what());
        boost::system::error_code ignored;
        // Closing the acceptor and removing the temporary file means a failed Start leaves neither
        // an open acceptor nor a stray file behind.
        mAcceptor.close(ignored);
        ::unlink(temporary.c_str());
        return false;
    }
    // The work guard keeps run going while no accept or session is pending; Stop resets it.
    mWork.emplace(mIo.get_executor());
    Accept();
    mThread = std::thread(
        [this]
        {
            for (;;)
            {
                try
                {
                    mIo.run();
                    return;
                }
                catch (const std::exception& error)
                {
                    LogError("Server handler failed: ", error.what());
                }
            }
        });
    return true;
}

void IPCServer::Accept()
{
    mAcceptor.async_accept(
        [this](const boost::system::error_code& error, stream_protocol::socket socket)
        {
            // Stop closes the acceptor; a connection accepted just before is dropped, and no
            // accept is started again on a closed acceptor (it would fail at once, forever).
            if (!mAcceptor.is_open() || error == boost::asio::error::operation_aborted ||
                error == boost::asio::error::bad_descriptor)
            {
                return;
            }
            if (error)
            {
                // Out of descriptors or memory, for example: wait a little instead of failing
                // again at once, so that the server neither spins nor floods its log.
                LogAcceptError(error);
                // After the delay, the accept is tried again, unless Stop has closed the acceptor
                // meanwhile.
                mAcceptRetry.expires_after(kAcceptRetryDelay);
                mAcceptRetry.async_wait(
                    [this](const boost::system::error_code& timerError)
                    {
                        if (!timerError && mAcceptor.is_open())
                        {
                            Accept();
                        }
                    });
                return;
            }
            PeerCredentials credentials;
            boost::system::error_code optionError;
            // A client whose credentials cannot be read is not served; its socket closes when this
            // handler returns.
            socket.get_option(credentials, optionError);
            if (optionError)
            {
                LogError("Cannot read the credentials of a client: ", optionError.message());
            }
            else
            {
                const Peer peer{credentials.mValue.pid, credentials.mValue.uid,
                                credentials.mValue.gid};
                auto session = std::make_shared<Session>(*this, std::move(socket), peer);
                mSessions.emplace_back(session);
                session->ReadHeader();
            }
            // Forget the sessions that have ended.
            std::vector<std::weak_ptr<Session>> alive;
            // Pruning on every accept keeps mSessions from growing with sessions that have ended.
            for (const auto& weak : mSessions)
            {
                if (!weak.expired())
                {
                    alive.push_back(weak);
                }
            }
            mSessions.swap(alive);
            Accept();
        });
}

void IPCServer::LogAcceptError(const boost::system::error_code& error)
{
    // Reports at most one accept failure per second. For example, a failure logged at t, four more
    // before t+1s, and one at t+1.2s give two lines, the second ending "(4 more since the last
    // report)".
    const auto now = std::chrono::steady_clock::now();
    if (mAcceptErrorLogged && now - *mAcceptErrorLogged < std::chrono::seconds(1))
    {
        ++mSuppressedAcceptErrors;
        return;
    }
    if (mSuppressedAcceptErrors > 0)
    {
        LogError("Accept failed: ", error.message() + " (" +
                                        std::to_string(mSuppressedAcceptErrors) +
                                        " more since the last report)");
    }
    else
    {
        LogError("Accept failed: ", error.message());
    }
    mAcceptErrorLogged = now;
    mSuppressedAcceptErrors = 0;
}

void IPCServer::Stop()
{
    if (!mThread.joinable())
    {
        return;
    }
    // The shutdown runs on the server thread, where the acceptor and sessions are otherwise used,
    // so they need no lock.
    boost::asio::post(mIo,
                      [this]
                      {
                          boost::system::error_code ignored;
                          mAcceptor.close(ignored);
                          // Cancelling the timer ends a pending retry with an error, so it does
                          // not call Accept again.
                          mAcceptRetry.cancel();
                          for (const auto& weak : mSessions)
                          {
                              if (auto session = weak.lock())
                              {
                                  session->Close();
                              }
                          }
                          mSessions.clear();
                      });
    // With the guard gone and every socket closed, run returns once the aborted handlers have run,
    // and join waits for that.
    mWork.reset();
    mThread.join();
    struct stat info
    {
    };
    if (::lstat(mSocketPath.c_str(), &info) == 0 && info.st_dev == mSocketDevice &&
        info.st_ino == mSocketInode)
    {
        ::unlink(mSocketPath.c_str());
    }
}

}  // namespace Norvane::IPC
