/*
 * Serves one accepted connection on the server's thread in a loop: it reads a fixed-size header,
 * then a body of the announced size, decodes the body as an IPCFrame, calls the server's handler
 * and writes any reply, then starts again with ReadRequest. Each asynchronous step captures
 * shared_from_this, so the session lives while an operation is pending and is destroyed once a
 * step starts no further one. A deadline timer, checked against a generation counter, closes the
 * connection when a request or a reply write takes too long. Descriptors passed with the data
 * collect in mReceived until Handle takes them; Close or the destructor closes any left.
 */
#include "IPCServerSession.h"

#include <unistd.h>

#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>
#include <utility>

#include "basictools/logger/CLog.h"

namespace Norvane::Helper
{

using boost::asio::local::stream_protocol;
using IPC::IPCFrame;

namespace
{

void LogError(const std::string& text, const std::string& detail)
{
    CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError, text, detail);
}

}  // namespace

IPCServer::Session::Session(IPCServer& server, stream_protocol::socket socket, const Peer& peer)
    : mServer(server), mSocket(std::move(socket)), mPeer(peer), mDeadline(mSocket.get_executor())
{
}

IPCServer::Session::~Session()
{
    CloseReceived();
}

void IPCServer::Session::ReadRequest()
{
    // Arming comes first, so the deadline covers the whole request from its first byte.
    ArmDeadline(": no whole request in time");
    mHeaderSize = 0;
    ReadHeader();
}

void IPCServer::Session::Close()
{
    boost::system::error_code ignored;
    mSocket.close(ignored);
    CancelDeadline();
    CloseReceived();
}

void IPCServer::Session::ArmDeadline(const char* reason)
{
    auto self = shared_from_this();
    // Every arm or cancel advances the counter. For example, a timer armed as generation 4 whose
    // callback runs after CancelDeadline made it 5 does nothing.
    const std::uint64_t generation = ++mDeadlineGeneration;
    mDeadline.expires_after(mServer.mLimits.mRequestDeadline);
    mDeadline.async_wait(
        [self, generation, reason](const boost::system::error_code& error)
        {
            if (!error && generation == self->mDeadlineGeneration && self->mSocket.is_open())
            {
                LogError("Closed the connection of process " + std::to_string(self->mPeer.mPid),
                         reason);
                self->Close();
            }
        });
}

void IPCServer::Session::CancelDeadline()
{
    ++mDeadlineGeneration;
    mDeadline.cancel();
}

template <typename Done>
void IPCServer::Session::ReceiveSome(char* data, std::size_t size, Done done)
{
    auto self = shared_from_this();
    // Waiting for readability and then calling recvmsg, rather than an asio read, lets the
    // descriptors in the ancillary data be received along with the bytes.
    mSocket.async_wait(
        stream_protocol::socket::wait_read,
        [self, data, size, done](const boost::system::error_code& error)
        {
            if (error)
            {
                // Gone or closed: the deadline need not keep the session (and its
                // descriptor) any longer.
                self->Close();
                return;
            }
            std::array<char, CMSG_SPACE(sizeof(int) * IPCDictionary::kMaxDescriptors)> control{};
            iovec buffer{data, size};
            msghdr message{};
            message.msg_iov = &buffer;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            const ssize_t got =
                ::recvmsg(self->mSocket.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            // A spurious wakeup just waits again for the same buffer.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            {
                self->ReceiveSome(data, size, done);
                return;
            }
            // The descriptors are recorded even when the read ends the connection, so that Close
            // closes them.
            const bool kept = self->KeepDescriptors(message);
            // got == 0 means the client closed its end.
            if (got <= 0 || !kept)
            {
                if (!kept)
                {
                    LogError("Refused the descriptors of process ",
                             std::to_string(self->mPeer.mPid));
                }
                self->Close();
                return;
            }
            done(static_cast<std::size_t>(got));
        });
}

bool IPCServer::Session::KeepDescriptors(msghdr& message)
{
    // MSG_CTRUNC means the control buffer was too small and descriptors were dropped, so the
    // message is refused.
    bool kept = (message.msg_flags & MSG_CTRUNC) == 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header))
    {
        // A foreign control message marks the message as refused, but the loop goes on so every
        // SCM_RIGHTS descriptor is still recorded for closing.
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
        {
            kept = false;
            continue;
        }
        // A header whose length is CMSG_LEN(0) plus 12 bytes carries 3 descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i)
        {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            mReceived.push_back(descriptor);
        }
    }
    // The limit applies to everything received for the current request, since mReceived grows
    // across reads until Handle.
    return kept && mReceived.size() <= IPCDictionary::kMaxDescriptors;
}

void IPCServer::Session::CloseReceived()
{
    for (const int descriptor : mReceived)
    {
        ::close(descriptor);
    }
    mReceived.clear();
}

void IPCServer::Session::ReadHeader()
{
    auto self = shared_from_this();
    // A header can arrive in pieces; mHeaderSize is the offset at which the next piece is stored.
    ReceiveSome(reinterpret_cast<char*>(mHeader.data()) + mHeaderSize, mHeader.size() - mHeaderSize,
                [self](std::size_t read)
                {
                    self->mHeaderSize += read;
                    if (self->mHeaderSize < self->mHeader.size())
                    {
                        self->ReadHeader();
                        return;
                    }
                    self->StartBody();
                });
}

void IPCServer::Session::StartBody()
{
    const std::uint32_t bodySize = IPCFrame::BodySize(mHeader.data());
    // The size is checked before any body byte is read. The body then grows chunk by chunk, never
    // reserved at the announced size.
    if (bodySize < IPCFrame::kMinBodySize || bodySize > IPCFrame::kMaxBodySize)
    {
        LogError("Refused a message of size ", std::to_string(bodySize));
        Close();
        return;
    }
    mBodySize = bodySize;
    mBody.clear();
    ReadBody();
}

void IPCServer::Session::ReadBody()
{
    auto self = shared_from_this();
    // At most one chunk is read at a time, and never beyond the announced body size.
    const std::size_t wanted = std::min(mChunk.size(), mBodySize - mBody.size());
    ReceiveSome(mChunk.data(), wanted,
                [self](std::size_t read)
                {
                    self->mBody.append(self->mChunk.data(), read);
                    if (self->mBody.size() < self->mBodySize)
                    {
                        self->ReadBody();
                        return;
                    }
                    // The deadline is cancelled before the handler runs, so a slow handler does
                    // not close the connection.
                    self->CancelDeadline();
                    self->Handle();
                });
}

void IPCServer::Session::Handle()
{
    IPCFrame frame;
    bool decoded = IPCFrame::Decode(mBody, frame);
    // The request's bytes are no longer needed; an idle connection keeps no buffer.
    std::string().swap(mBody);
    // The descriptors that came with the request belong to its dictionary from here on.
    std::vector<int> received;
    // After the swap, mReceived is empty for the next request, and this request's descriptors go
    // to its dictionary or are closed below.
    received.swap(mReceived);
    if (decoded)
    {
        decoded = frame.mDictionary.AttachDescriptors(received);
    }
    else
    {
        for (const int descriptor : received)
        {
            ::close(descriptor);
        }
    }
    // A message flagged as a reply cannot be a request, so the connection is closed.
    if (!decoded || (frame.mFlags & IPCFrame::kIsReply) != 0)
    {
        LogError("Malformed message from process ", std::to_string(mPeer.mPid));
        Close();
        return;
    }
    std::optional<IPCDictionary> reply;
    try
    {
        reply = mServer.mHandler(frame.mDictionary, mPeer);
    }
    catch (const std::exception& error)
    {
        LogError("Request handler failed: ", error.what());
        Close();
        return;
    }
    // Without an expected reply, or with none given, the session reads the next request straight
    // away.
    if ((frame.mFlags & IPCFrame::kExpectsReply) == 0 || !reply)
    {
        ReadRequest();
        return;
    }
    // The shared_ptr captured by the write handler keeps the encoded bytes alive until the write
    // ends.
    auto out = std::make_shared<const std::string>(
        IPCFrame::Encode(frame.mId, IPCFrame::kIsReply, *reply));
    // The request's descriptors are closed before the reply can reach the client (the write
    // may send it at once): a client that, once answered, unmounts the file system of a file
    // that it sent must not find the file still open here.
    frame = IPCFrame();
    reply.reset();
    auto self = shared_from_this();
    // A client that does not read its reply is closed at the next deadline, like one that
    // does not send.
    ArmDeadline(": reply not read in time");
    boost::asio::async_write(mSocket, boost::asio::buffer(*out),
                             [self, out](const boost::system::error_code& error, std::size_t)
                             {
                                 self->CancelDeadline();
                                 // On a write error no further operation is started, so the
                                 // session ends once its last handler releases it.
                                 if (!error)
                                 {
                                     self->ReadRequest();
                                 }
                             });
}

}  // namespace Norvane::Helper
