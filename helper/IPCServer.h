#pragma once

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interprocess/src/IPCDictionary.h"

namespace Norvane::Helper
{

using IPC::IPCDictionary;

// The server end of the link: listens on a service socket, reads the message dictionaries of
// every connection and hands each, with the credentials of the connected process, to a handler
// on the server's own thread. Requests are handled one at a time, in order of arrival per
// connection; the handler's reply is written back when the client waits for one.
//
// Every user may connect, so what a connection may cost is bounded: a peer filter decides right
// after accept, before anything is read, whether the connection is served at all; a served
// connection must deliver each whole request within a deadline (it is closed otherwise); the
// number of open connections is capped; a request's body is stored as its bytes arrive, never
// at the size that its header announces. Every descriptor the server opens is close-on-exec.
class IPCServer
{
public:
    // Credentials of the connected process, taken by the kernel when it connected.
    struct Peer
    {
        pid_t mPid = 0;
        uid_t mUid = 0;
        gid_t mGid = 0;
        // The program that the process ran when its connection was accepted (device and inode
        // of /proc/<pid>/exe); both zero when it could not be read.
        dev_t mProgramDevice = 0;
        ino_t mProgramInode = 0;
        // When the process started (clock ticks after boot, from /proc/<pid>/stat), read with
        // the program: with the pid it names the process, which a reused pid does not. Zero
        // when it could not be read.
        unsigned long long mStartTime = 0;
    };

    // Reads the identity of the program that pid runs, and the process's start time, into
    // peer; false when either cannot be read.
    static bool ReadProgramIdentity(pid_t pid, Peer& peer);

    // Returns the reply dictionary, or nothing to leave the request unanswered.
    using Handler =
        std::function<std::optional<IPCDictionary>(const IPCDictionary& request, const Peer&)>;

    // Decides, from the credentials alone, whether a connection is served; a refused one is
    // closed without reading from it. The filter does its own logging.
    using PeerFilter = std::function<bool(const Peer&)>;

    struct Limits
    {
        // Connections open at once; a connection beyond them is closed at once. The last one is
        // kept for root, so that one user's processes cannot lock out an administrator.
        std::size_t mMaxConnections = 32;
        // Connections one user (other than root) may hold open at once, so that one user's
        // processes cannot lock out another user.
        std::size_t mMaxConnectionsPerUser = 8;
        // Time a connection has to deliver a whole request, counted from the moment the server
        // waits for it (after accept, and after each reply).
        std::chrono::milliseconds mRequestDeadline{5000};
    };

    // Serves every connection, with the default limits.
    IPCServer(std::string socketPath, Handler handler);
    // An empty filter serves every connection.
    IPCServer(std::string socketPath, Handler handler, PeerFilter filter, Limits limits);
    // Stops the server.
    ~IPCServer();

    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Creates the socket (readable and writable by every user: the handler decides whom it
    // serves) and starts the server's thread. A stale socket left by a server that is gone is
    // replaced; false when another server answers on it or the socket cannot be made.
    bool Start();
    // Serves on a socket that already listens, handed over by the service manager: the socket
    // file is the manager's, so the server neither makes it nor removes it. Takes the
    // descriptor; false (and one log line) when it cannot be used.
    bool StartOn(int listeningSocket);
    // Before Start: once no connection has been open for idleTime, the server stops accepting
    // and then calls onIdle on its own thread, so that a service started on demand can end.
    // Every connection that the server has accepted by then is served: one accepted as it
    // decided to end, or found waiting by a last look that does not block, makes it serve on
    // instead. A connection made after it stopped accepting waits in the listening socket,
    // which a service manager keeps, for the next start. Connections open at onIdle: none.
    void SetIdleHandler(std::chrono::milliseconds idleTime, std::function<void()> onIdle);
    // Tests only, before Start: called on the server's thread when the server has found itself
    // idle, before it stops accepting, so that a test can connect at that very moment.
    void SetIdleDecisionHook(std::function<void()> hook);
    // Closes the socket and every connection, waits for a running handler to return, joins the
    // thread and removes the socket file.
    void Stop();

private:
    class Session;

    static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

    // Starts the server's thread on the listening acceptor.
    void Run();
    // Starts accepting the next connection, unless an accept is under way already.
    void Accept();
    // Waits until no connection has been open for the idle time, then ends accepting.
    void WatchIdle(std::chrono::milliseconds wait);
    // The idle time has passed: stops the pending accept, whose handler then finishes.
    void BeginIdleEnd();
    // After the last accept has returned: serves a connection that waits on the socket and goes
    // on, or else closes the acceptor and calls the idle handler.
    void FinishIdleEnd();
    // Serves a connection that came while the server was ending on idle, and goes on serving.
    void ResumeAfterIdle(boost::asio::local::stream_protocol::socket socket);
    // Drops the sessions that have ended.
    void ForgetEndedSessions();
    // True when peer may have one more connection open beside the open ones.
    bool HasSlotFor(const Peer& peer);
    void Serve(boost::asio::local::stream_protocol::socket socket);
    // Logs that connections were closed because too many were open, at most one line a second.
    void LogTooManyConnections(const Peer& peer);
    // Logs an accept error, at most one line a second.
    void LogAcceptError(const boost::system::error_code& error);
    bool RemoveStaleSocket();

    const std::string mSocketPath;
    const Handler mHandler;
    const PeerFilter mPeerFilter;
    const Limits mLimits;
    boost::asio::io_context mIo;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
    boost::asio::local::stream_protocol::acceptor mAcceptor;
    // Delays the next accept after a failed one.
    boost::asio::steady_timer mAcceptRetry;
    std::chrono::milliseconds mIdleTime{0};
    std::function<void()> mOnIdle;
    std::function<void()> mIdleDecisionHook;
    boost::asio::steady_timer mIdleTimer;
    // Server's thread only: an accept is under way; the server is ending on idle and waits for
    // that accept to return.
    bool mAcceptPending = false;
    bool mEndingOnIdle = false;
    // Server's thread only: when a connection was last seen open.
    std::chrono::steady_clock::time_point mLastBusy;
    std::thread mThread;
    // Server's thread only: the open connections, and the user of each.
    std::vector<std::pair<std::weak_ptr<Session>, uid_t>> mSessions;
    std::optional<std::chrono::steady_clock::time_point> mAcceptErrorLogged;
    unsigned mSuppressedAcceptErrors = 0;
    std::optional<std::chrono::steady_clock::time_point> mTooManyLogged;
    unsigned mSuppressedTooMany = 0;
    // Identity of the socket file this server made, so that Stop removes no other; false when
    // the socket was handed over.
    bool mOwnsSocketFile = false;
    dev_t mSocketDevice = 0;
    ino_t mSocketInode = 0;
};

}  // namespace Norvane::Helper
