/*
 * Implements the client connection as a state machine driven by its own io_context on one thread.
 * The public calls only post work, and everything after that (submitting, connecting, reading,
 * writing, failing) runs on that thread, so the state needs no lock. A submitted message is framed
 * at once and queued in mOutgoing; when it expects a reply, its handler is stored under a fresh id
 * in mPendingReplies. The first message starts the connect. Once connected, a read loop
 * (StartRead, ReadBody, HandleFrame) and a write chain (WriteNext, WriteWithDescriptors,
 * WriteRest) run side by side. Every completion compares a generation number, which Interrupt and
 * Invalidate raise, so completions from a closed socket do nothing.
 */
#include "IPCConnection.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "basictools/logger/CLog.h"
#include "interprocess/src/IPCFrame.h"

namespace Norvane::IPC
{

using boost::asio::local::stream_protocol;

// mWork keeps mIo.run from returning while nothing is queued, so the thread that Resume starts
// lives until the destructor resets the guard.
IPCConnection::IPCConnection(std::string socketPath)
    : mSocketPath(std::move(socketPath)), mWork(mIo.get_executor()), mSocket(mIo)
{
}

IPCConnection::~IPCConnection()
{
    // Cancel only posts Invalidate. Resetting the work guard afterwards lets run return once that
    // step and the handlers it calls have run, and join waits for this. Without Resume there is no
    // thread, so the posted Invalidate never runs.
    Cancel();
    mWork.reset();
    if (mThread.joinable())
    {
        mThread.join();
    }
}

void IPCConnection::SetEventHandler(Handler handler)
{
    mEventHandler = std::move(handler);
}

void IPCConnection::Resume()
{
    // A second Resume does nothing while the thread exists.
    if (!mThread.joinable())
    {
        mThread = std::thread([this] { Run(); });
    }
}

void IPCConnection::Run()
{
    // run passes on an exception thrown by a handler. Logging it and calling run again keeps the
    // remaining handlers going instead of ending the thread.
    for (;;)
    {
        try
        {
            mIo.run();
            return;
        }
        catch (const std::exception& error)
        {
            CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError,
                                                      "Link handler failed: ", error.what());
        }
    }
}

void IPCConnection::SendMessage(const IPCDictionary& message)
{
    // The message is captured by value, so the caller may change or drop its dictionary as soon as
    // the call returns.
    boost::asio::post(mIo, [this, message] { Submit(message, Handler()); });
}

void IPCConnection::SendMessageWithReply(const IPCDictionary& message, Handler replyHandler)
{
    boost::asio::post(mIo, [this, message, handler = std::move(replyHandler)]() mutable
                      { Submit(message, std::move(handler)); });
}

void IPCConnection::Cancel()
{
    boost::asio::post(mIo, [this] { Invalidate(); });
}

void IPCConnection::Submit(const IPCDictionary& message, Handler replyHandler)
{
    // Once the connection is invalid, a message is dropped, and a reply handler is told at once on
    // this thread.
    if (mState == State::kInvalid)
    {
        if (replyHandler)
        {
            Deliver(replyHandler, IPCObject(IPCObject::Error::kConnectionInvalid));
        }
        return;
    }
    // Ids start at 1 and rise by one per message, also for messages without a reply, so each reply
    // can be matched in mPendingReplies.
    const std::uint64_t id = mNextId++;
    const std::uint8_t flags = replyHandler ? IPCFrame::kExpectsReply : 0;
    if (replyHandler)
    {
        mPendingReplies.emplace(id, std::move(replyHandler));
    }
    mOutgoing.push_back(Outgoing{
        std::make_shared<const std::string>(IPCFrame::Encode(id, flags, message)), message, false});
    // While kConnecting, the message just waits in the queue; the connect completion calls
    // WriteNext.
    if (mState == State::kIdle)
    {
        StartConnect();
    }
    else if (mState == State::kConnected)
    {
        WriteNext();
    }
}

void IPCConnection::StartConnect()
{
    mState = State::kConnecting;
    // Completions of this attempt carry the new generation; any from an earlier socket hold a
    // smaller number and are ignored.
    const std::uint64_t generation = ++mGeneration;
    stream_protocol::endpoint endpoint;
    try
    {
        // The endpoint constructor throws when the path does not fit a socket address. This is
        // handled like a failed connect, which finishes the connection.
        endpoint = stream_protocol::endpoint(mSocketPath);
    }
    catch (const boost::system::system_error& error)
    {
        CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError, "Service socket ",
                                                  mSocketPath, " is unusable: ", error.what());
        Invalidate();
        return;
    }
    mSocket.async_connect(endpoint,
                          [this, generation](const boost::system::error_code& error)
                          {
                              if (generation != mGeneration || mState != State::kConnecting)
                              {
                                  return;
                              }
                              if (error)
                              {
                                  CSingleton<CLog>::getInstance()->buildLog(
                                      "install", ELogLevel::kWarning, "Cannot connect to ",
                                      mSocketPath, ": ", error.message());
                                  // A failed connect is final: Invalidate, not Interrupt, so no
                                  // later message tries again.
                                  Invalidate();
                                  return;
                              }
                              mState = State::kConnected;
                              // Reading starts before the queued messages are written, so no reply
                              // can arrive before a read is waiting.
                              StartRead();
                              WriteNext();
                          });
}

void IPCConnection::StartRead()
{
    const std::uint64_t generation = mGeneration;
    boost::asio::async_read(
        mSocket, boost::asio::buffer(mHeader),
        [this, generation](const boost::system::error_code& error, std::size_t)
        {
            if (generation != mGeneration || mState != State::kConnected)
            {
                return;
            }
            // The header carries the body size. A size outside kMinBodySize..kMaxBodySize is
            // handled like a broken connection, and the next message connects again.
            const std::uint32_t bodySize = IPCFrame::BodySize(mHeader.data());
            if (error || bodySize < IPCFrame::kMinBodySize || bodySize > IPCFrame::kMaxBodySize)
            {
                Interrupt();
                return;
            }
            ReadBody(bodySize);
        });
}

void IPCConnection::ReadBody(std::uint32_t bodySize)
{
    const std::uint64_t generation = mGeneration;
    // mBody is reused for every frame and resized to exactly bodySize, so async_read completes
    // only when the whole body has arrived.
    mBody.resize(bodySize);
    boost::asio::async_read(mSocket, boost::asio::buffer(&mBody[0], mBody.size()),
                            [this, generation](const boost::system::error_code& error, std::size_t)
                            {
                                if (generation != mGeneration || mState != State::kConnected)
                                {
                                    return;
                                }
                                if (error)
                                {
                                    Interrupt();
                                    return;
                                }
                                HandleFrame();
                            });
}

void IPCConnection::HandleFrame()
{
    IPCFrame frame;
    if (!IPCFrame::Decode(mBody, frame))
    {
        CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError,
                                                  "Malformed message from ", mSocketPath);
        Interrupt();
        return;
    }
    // A reply whose id has no pending handler is dropped without notice.
    if ((frame.mFlags & IPCFrame::kIsReply) != 0)
    {
        const auto pending = mPendingReplies.find(frame.mId);
        if (pending != mPendingReplies.end())
        {
            Handler handler = std::move(pending->second);
            mPendingReplies.erase(pending);
            Deliver(handler, IPCObject(std::move(frame.mDictionary)));
        }
    }
    else
    {
        Deliver(mEventHandler, IPCObject(std::move(frame.mDictionary)));
    }
    // The next frame is read only while the connection is still connected.
    if (mState == State::kConnected)
    {
        StartRead();
    }
}

void IPCConnection::WriteNext()
{
    // mWriting keeps one write in flight at a time, so frames leave in queue order and their bytes
    // never interleave.
    if (mWriting || mOutgoing.empty() || mState != State::kConnected)
    {
        return;
    }
    mWriting = true;
    const Outgoing& front = mOutgoing.front();
    // Descriptors go only with the first bytes of a frame. Once they are sent, the rest of that
    // frame goes straight to WriteRest.
    if (!front.mDescriptorsSent && !front.mMessage.Descriptors().empty())
    {
        WriteWithDescriptors();
        return;
    }
    WriteRest(0);
}

void IPCConnection::WriteWithDescriptors()
{
    const std::uint64_t generation = mGeneration;
    // Waits until the socket can take data, then sends by hand with sendmsg, because the
    // descriptors travel as SCM_RIGHTS control data next to the frame's bytes.
    mSocket.async_wait(
        stream_protocol::socket::wait_write,
        [this, generation](const boost::system::error_code& error)
        {
            if (generation != mGeneration || mState != State::kConnected)
            {
                return;
            }
            if (error)
            {
                mWriting = false;
                Interrupt();
                return;
            }
            Outgoing& front = mOutgoing.front();
            const std::vector<int> descriptors = front.mMessage.Descriptors();
            // All descriptors share one control message. For example, 3 descriptors need
            // CMSG_SPACE(12) bytes of buffer and a header length of CMSG_LEN(12).
            const std::size_t controlSize = CMSG_SPACE(sizeof(int) * descriptors.size());
            std::vector<char> control(controlSize, 0);
            iovec data{const_cast<char*>(front.mFrame->data()), front.mFrame->size()};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = controlSize;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
            std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
            // With MSG_NOSIGNAL, a closed peer yields an error instead of SIGPIPE. MSG_DONTWAIT
            // keeps the connection's thread from blocking.
            const ssize_t sent =
                ::sendmsg(mSocket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            // Either the socket could not take data after all or the call was interrupted. Nothing
            // was sent and the descriptors are still held, so the code waits again.
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            {
                WriteWithDescriptors();
                return;
            }
            if (sent <= 0)
            {
                CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError,
                                                          "Cannot send descriptors to ",
                                                          mSocketPath, ": ", std::strerror(errno));
                mWriting = false;
                Interrupt();
                return;
            }
            // The peer has its own descriptors now; ours go.
            front.mDescriptorsSent = true;
            front.mMessage = IPCDictionary();
            // sendmsg may send only part of the frame. For example, 1000 bytes sent of a 4096-byte
            // frame leads to WriteRest(1000), which writes the remaining 3096.
            WriteRest(static_cast<std::size_t>(sent));
        });
}

void IPCConnection::WriteRest(std::size_t offset)
{
    const std::uint64_t generation = mGeneration;
    // The handler keeps the frame alive until the write has completed or been aborted.
    std::shared_ptr<const std::string> frame = mOutgoing.front().mFrame;
    boost::asio::async_write(
        mSocket, boost::asio::buffer(frame->data() + offset, frame->size() - offset),
        [this, generation, frame](const boost::system::error_code& error, std::size_t)
        {
            if (generation != mGeneration || mState != State::kConnected)
            {
                return;
            }
            mWriting = false;
            if (error)
            {
                Interrupt();
                return;
            }
            // A frame leaves the queue only after it is fully written. A frame cut off by
            // Interrupt is cleared with the queue and not sent again.
            mOutgoing.pop_front();
            WriteNext();
        });
}

void IPCConnection::Invalidate()
{
    // Invalidate takes effect only once, so a second Cancel or a failure after it does nothing.
    if (mState == State::kInvalid)
    {
        return;
    }
    mState = State::kInvalid;
    // Raising the generation makes the completions aborted by the close return without touching
    // state.
    ++mGeneration;
    boost::system::error_code ignored;
    mSocket.close(ignored);
    // Queued messages are dropped without notice; those with a reply handler hear of it through
    // FailPendingReplies below.
    mOutgoing.clear();
    mWriting = false;
    // The event goes first, so that whoever waits for a reply learns of it only after the owner
    // of the connection has.
    Deliver(mEventHandler, IPCObject(IPCObject::Error::kConnectionInvalid));
    FailPendingReplies(IPCObject::Error::kConnectionInvalid);
}

void IPCConnection::Interrupt()
{
    // Unlike Invalidate, this returns to kIdle, so the next Submit calls StartConnect again.
    mState = State::kIdle;
    ++mGeneration;
    boost::system::error_code ignored;
    mSocket.close(ignored);
    mOutgoing.clear();
    mWriting = false;
    Deliver(mEventHandler, IPCObject(IPCObject::Error::kConnectionInterrupted));
    FailPendingReplies(IPCObject::Error::kConnectionInterrupted);
}

void IPCConnection::FailPendingReplies(IPCObject::Error error)
{
    // The map is emptied before any handler runs, so each pending handler is called exactly once.
    std::map<std::uint64_t, Handler> pending;
    pending.swap(mPendingReplies);
    for (const auto& entry : pending)
    {
        Deliver(entry.second, IPCObject(error));
    }
}

void IPCConnection::Deliver(const Handler& handler, const IPCObject& object)
{
    // An empty handler, such as an event handler that was never set, is skipped.
    if (handler)
    {
        handler(object);
    }
}

}  // namespace Norvane::IPC
