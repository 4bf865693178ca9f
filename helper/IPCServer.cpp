/*
 * Runs a Unix-domain stream server on one background thread that drives a single io_context. Start
 * or StartOn prepares the listening acceptor, and Run arms the accept loop and the optional idle
 * watch before starting the thread. Each accepted socket goes through Serve, which reads the
 * peer's credentials and program identity, applies the peer filter and the connection limits, and
 * hands the socket to a Session. mSessions, mAcceptPending, mEndingOnIdle and mLastBusy are
 * changed only by handlers on that thread, which is why Stop posts its teardown there before
 * joining. Ending on idle takes two steps: BeginIdleEnd cancels the pending accept, then the
 * accept handler or FinishIdleEnd either resumes serving or calls onIdle.
 */
#include "IPCServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "IPCServerSession.h"
#include "PeerCredentials.h"
#include "basictools/logger/CLog.h"
#include "helper/linux/ProcessStartTime.h"
#include "interprocess/src/IPCFrame.h"

namespace Norvane::Helper
{

using boost::asio::local::stream_protocol;

namespace
{

void LogError(const std::string& text, const std::string& detail)
{
    CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError, text, detail);
}

// A failure is only logged; the caller carries on with the descriptor as it is.
void SetCloseOnExec(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0)
    {
        LogError("Cannot make a socket close-on-exec: ", std::strerror(errno));
    }
}

}  // namespace

IPCServer::IPCServer(std::string socketPath, Handler handler)
    : IPCServer(std::move(socketPath), std::move(handler), PeerFilter(), Limits())
{
}

// The acceptor and both timers are bound to mIo, which is declared before them, so it is
// constructed first.
IPCServer::IPCServer(std::string socketPath, Handler handler, PeerFilter filter, Limits limits)
    : mSocketPath(std::move(socketPath)),
      mHandler(std::move(handler)),
      mPeerFilter(std::move(filter)),
      mLimits(limits),
      mAcceptor(mIo),
      mAcceptRetry(mIo),
      mIdleTimer(mIo)
{
}

// Stop returns at once when the thread was never started, so destroying a server that never ran is
// cheap.
IPCServer::~IPCServer()
{
    Stop();
}

bool IPCServer::RemoveStaleSocket()
{
    struct stat info
    {
    };
    // Any lstat failure, such as no file at the path, counts as nothing to remove.
    if (::lstat(mSocketPath.c_str(), &info) != 0)
    {
        return true;
    }
    // lstat does not follow links, so a symlink at the path counts as "not a socket" and stops the
    // start.
    if (!S_ISSOCK(info.st_mode))
    {
        LogError("Not a socket, left in place: ", mSocketPath);
        return false;
    }
    boost::system::error_code error;
    stream_protocol::socket probe(mIo);
    // A connection that succeeds means a live server owns the path; a refused one marks the file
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
    // Already running: the call succeeds without touching the socket.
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
        // After a previous Stop, run() has returned, and without restart it would return at once
        // again.
        mIo.restart();
        mAcceptor.open(stream_protocol());
        SetCloseOnExec(mAcceptor.native_handle());
        mAcceptor.bind(stream_protocol::endpoint(temporary));
        mAcceptor.listen();
        struct stat info
        {
        };
        // chmod lets every user connect, and rename replaces the path in one step. The final lstat
        // records the device and inode that Stop later checks before it unlinks.
        if (::chmod(temporary.c_str(), 0666) != 0 ||
            std::rename(temporary.c_str(), mSocketPath.c_str()) != 0 ||
            ::lstat(mSocketPath.c_str(), &info) != 0)
        {
            throw std::runtime_error("cannot put the socket in place");
        }
        mSocketDevice = info.st_dev;
        mSocketInode = info.st_ino;
        mOwnsSocketFile = true;
    }
    catch (const std::exception& error)
    {
        LogError("Cannot serve " + mSocketPath + ": ", error.what());
        boost::system::error_code ignored;
        // Closing the acceptor lets a later Start open it again.
        mAcceptor.close(ignored);
        ::unlink(temporary.c_str());
        return false;
    }
    Run();
    return true;
}

bool IPCServer::StartOn(int listeningSocket)
{
    // StartOn owns the descriptor, so it is closed even though the running server keeps its own.
    if (mThread.joinable())
    {
        ::close(listeningSocket);
        return true;
    }
    try
    {
        mIo.restart();
        mAcceptor.assign(stream_protocol(), listeningSocket);
        SetCloseOnExec(mAcceptor.native_handle());
    }
    catch (const std::exception& error)
    {
        LogError("Cannot serve the socket handed over for " + mSocketPath + ": ", error.what());
        ::close(listeningSocket);
        return false;
    }
    // A handed-over socket file is never unlinked by Stop.
    mOwnsSocketFile = false;
    Run();
    return true;
}

void IPCServer::SetIdleHandler(std::chrono::milliseconds idleTime, std::function<void()> onIdle)
{
    mIdleTime = idleTime;
    mOnIdle = std::move(onIdle);
}

void IPCServer::SetIdleDecisionHook(std::function<void()> hook)
{
    mIdleDecisionHook = std::move(hook);
}

void IPCServer::Run()
{
    // The work guard keeps run() from returning while nothing is pending, for example after ending
    // on idle has closed the acceptor. Stop releases it.
    mWork.emplace(mIo.get_executor());
    Accept();
    if (mOnIdle && mIdleTime.count() > 0)
    {
        mLastBusy = std::chrono::steady_clock::now();
        WatchIdle(mIdleTime);
    }
    // A handler's exception escapes run(). It is logged and run() is entered again, so one failing
    // request does not end the thread; the loop ends only when run() returns normally.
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
}

void IPCServer::WatchIdle(std::chrono::milliseconds wait)
{
    mIdleTimer.expires_after(wait);
    mIdleTimer.async_wait(
        [this](const boost::system::error_code& error)
        {
            // An error means the wait was cancelled by Stop, by BeginIdleEnd, or by a new
            // expires_after. A closed acceptor means the server is stopping.
            if (error || !mAcceptor.is_open())
            {
                return;
            }
            ForgetEndedSessions();
            const auto now = std::chrono::steady_clock::now();
            if (!mSessions.empty())
            {
                // Sessions end without telling the server: look again a little later.
                mLastBusy = now;
                // With a 30000 ms idle time, open sessions are checked again every 1000 ms.
                WatchIdle(std::min(mIdleTime, std::chrono::milliseconds(1000)));
                return;
            }
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - mLastBusy);
            if (idle < mIdleTime)
            {
                // With a 30000 ms idle time and the last activity 12000 ms ago, the watch waits
                // another 18000 ms.
                WatchIdle(mIdleTime - idle);
                return;
            }
            BeginIdleEnd();
        });
}

void IPCServer::BeginIdleEnd()
{
    if (mIdleDecisionHook)
    {
        mIdleDecisionHook();
    }
    mEndingOnIdle = true;
    // No accept is pending only while mAcceptRetry waits after a failed accept. Cancelling it
    // makes its handler skip Accept, so the decision is taken here.
    if (!mAcceptPending)
    {
        // Waiting to accept again after a failure: nothing was accepted.
        mAcceptRetry.cancel();
        FinishIdleEnd();
        return;
    }
    // The accept's handler runs next, with a connection when one was accepted already and
    // aborted otherwise; either way it decides whether the server ends.
    boost::system::error_code ignored;
    // The cancelled accept completes with operation_aborted, or with a connection if it had
    // already succeeded. Its handler then sees mEndingOnIdle.
    mAcceptor.cancel(ignored);
}

void IPCServer::FinishIdleEnd()
{
    // One last look, without blocking, for a connection that came while the server decided.
    // What comes after the acceptor is closed stays in the listening socket for the next start.
    stream_protocol::socket socket(mIo);
    boost::system::error_code error;
    // In non-blocking mode, accept returns would_block when nothing waits, instead of stalling the
    // server's thread.
    mAcceptor.non_blocking(true, error);
    if (!error)
    {
        mAcceptor.accept(socket, error);
    }
    if (!error)
    {
        mAcceptor.non_blocking(false, error);
        ResumeAfterIdle(std::move(socket));
        return;
    }
    // The flag is cleared before onIdle runs. The thread keeps running, held by the work guard,
    // until Stop.
    mEndingOnIdle = false;
    boost::system::error_code ignored;
    mAcceptor.close(ignored);
    mOnIdle();
}

void IPCServer::ResumeAfterIdle(stream_protocol::socket socket)
{
    // Serve registers the connection, Accept restarts the loop, and the idle watch starts over
    // with the full idle time.
    mEndingOnIdle = false;
    mLastBusy = std::chrono::steady_clock::now();
    Serve(std::move(socket));
    Accept();
    WatchIdle(mIdleTime);
}

void IPCServer::Accept()
{
    // Several paths can call Accept (ResumeAfterIdle, the retry timer, each completion); the flag
    // keeps only one accept outstanding.
    if (mAcceptPending || !mAcceptor.is_open())
    {
        return;
    }
    mAcceptPending = true;
    mAcceptor.async_accept(
        [this](const boost::system::error_code& error, stream_protocol::socket socket)
        {
            mAcceptPending = false;
            // Stop closes the acceptor; a connection accepted just before is dropped, and no
            // accept is started again on a closed acceptor (it would fail at once, forever).
            if (!mAcceptor.is_open())
            {
                return;
            }
            if (mEndingOnIdle)
            {
                if (error)
                {
                    FinishIdleEnd();
                }
                else
                {
                    // Accepted as the server decided to end: it is served, and the server goes on.
                    ResumeAfterIdle(std::move(socket));
                }
                return;
            }
            // These come from cancel or close outside the idle path. No new accept is started for
            // them.
            if (error == boost::asio::error::operation_aborted ||
                error == boost::asio::error::bad_descriptor)
            {
                return;
            }
            if (error)
            {
                // Out of descriptors or memory, for example: wait a little instead of failing
                // again at once, so that the server neither spins nor floods its log.
                LogAcceptError(error);
                mAcceptRetry.expires_after(kAcceptRetryDelay);
                mAcceptRetry.async_wait(
                    [this](const boost::system::error_code& timerError)
                    {
                        // The retry is skipped when Stop or idle ending has closed the acceptor
                        // meanwhile.
                        if (!timerError && mAcceptor.is_open())
                        {
                            Accept();
                        }
                    });
                return;
            }
            // The connection is handed off first, then the next accept is started right away.
            Serve(std::move(socket));
            Accept();
        });
}

void IPCServer::Serve(stream_protocol::socket socket)
{
    // The server's thread also runs the handler, and with it any program the handler starts:
    // no descriptor opened here may be inherited by one.
    SetCloseOnExec(socket.native_handle());
    PeerCredentials credentials;
    boost::system::error_code optionError;
    socket.get_option(credentials, optionError);
    if (optionError)
    {
        LogError("Cannot read the credentials of a client: ", optionError.message());
        // Returning here destroys the socket, which closes the connection.
        return;
    }
    Peer peer{credentials.mValue.pid, credentials.mValue.uid, credentials.mValue.gid};
    // The connection is bound to the program its process runs now: a process that connects
    // and then starts another program is known by the program that connected.
    ReadProgramIdentity(peer.mPid, peer);
    if (mPeerFilter && !mPeerFilter(peer))
    {
        return;
    }
    // Ended sessions are dropped before counting, so they do not use up slots.
    ForgetEndedSessions();
    // A connection refused by the limits also counts as activity for the idle watch.
    mLastBusy = std::chrono::steady_clock::now();
    if (!HasSlotFor(peer))
    {
        LogTooManyConnections(peer);
        return;
    }
    // mSessions holds only a weak_ptr. The session stays alive through the shared_ptrs captured by
    // its own pending operations.
    auto session = std::make_shared<Session>(*this, std::move(socket), peer);
    mSessions.emplace_back(session, peer.mUid);
    session->ReadRequest();
}

void IPCServer::ForgetEndedSessions()
{
    mSessions.erase(std::remove_if(mSessions.begin(), mSessions.end(),
                                   [](const auto& entry) { return entry.first.expired(); }),
                    mSessions.end());
}

bool IPCServer::HasSlotFor(const Peer& peer)
{
    if (peer.mUid == 0)
    {
        // Root is admitted while fewer than mMaxConnections are open; with 32, up to 32 may be
        // open.
        return mSessions.size() < mLimits.mMaxConnections;
    }
    const auto ofUser =
        std::count_if(mSessions.begin(), mSessions.end(),
                      [&peer](const auto& entry) { return entry.second == peer.mUid; });
    // With 32 and 8, another user is admitted only while at most 30 are open, leaving the 32nd for
    // root, and while that uid holds fewer than 8.
    return mSessions.size() + 1 < mLimits.mMaxConnections &&
           static_cast<std::size_t>(ofUser) < mLimits.mMaxConnectionsPerUser;
}

bool IPCServer::ReadProgramIdentity(pid_t pid, Peer& peer)
{
    // The fields are zeroed first so a failed read leaves zeros, never a mix of values.
    peer.mProgramDevice = 0;
    peer.mProgramInode = 0;
    peer.mStartTime = 0;
    const std::string folder = "/proc/" + std::to_string(pid);
    struct stat info
    {
    };
    // stat follows the exe link, so device and inode name the program file itself.
    if (::stat((folder + "/exe").c_str(), &info) != 0)
    {
        return false;
    }
    unsigned long long startTime = 0;
    if (!ProcessStartTime::Read(pid, startTime))
    {
        return false;
    }
    peer.mProgramDevice = info.st_dev;
    peer.mProgramInode = info.st_ino;
    peer.mStartTime = startTime;
    return true;
}

void IPCServer::LogTooManyConnections(const Peer& peer)
{
    const auto now = std::chrono::steady_clock::now();
    // Within one second of the last report, the refusal is only counted; the count appears in the
    // next line logged.
    if (mTooManyLogged && now - *mTooManyLogged < std::chrono::seconds(1))
    {
        ++mSuppressedTooMany;
        return;
    }
    LogError("Closed a connection: ",
             std::to_string(mSessions.size()) + " connections are open already, as many as uid " +
                 std::to_string(peer.mUid) + " may use (and " + std::to_string(mSuppressedTooMany) +
                 " more since the last report)");
    mTooManyLogged = now;
    mSuppressedTooMany = 0;
}

void IPCServer::LogAcceptError(const boost::system::error_code& error)
{
    const auto now = std::chrono::steady_clock::now();
    // The same one-line-a-second rule as for refused connections, with the count of skipped errors
    // added when there is one.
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
    // The teardown runs on the server's thread, the only thread that touches the acceptor, the
    // timers and the sessions.
    boost::asio::post(mIo,
                      [this]
                      {
                          boost::system::error_code ignored;
                          mAcceptor.close(ignored);
                          mAcceptRetry.cancel();
                          mIdleTimer.cancel();
                          for (const auto& entry : mSessions)
                          {
                              if (auto session = entry.first.lock())
                              {
                                  session->Close();
                              }
                          }
                          mSessions.clear();
                      });
    // Once the guard is gone, run() returns when the remaining cancelled or aborted handlers have
    // finished. join also waits for a handler that is running.
    mWork.reset();
    mThread.join();
    struct stat info
    {
    };
    // The file is removed only if it is still the one this server made; a socket another server
    // has put at the path since is left alone.
    if (mOwnsSocketFile && ::lstat(mSocketPath.c_str(), &info) == 0 &&
        info.st_dev == mSocketDevice && info.st_ino == mSocketInode)
    {
        ::unlink(mSocketPath.c_str());
    }
}

}  // namespace Norvane::Helper
