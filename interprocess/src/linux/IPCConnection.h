#pragma once

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "IPCObject.h"
#include "interprocess/src/IPCDictionary.h"

namespace Norvane::IPC
{

// The client side of a connection to a service socket. Messages are queued from any thread and
// written in order; replies and connection events are delivered on the connection's own thread,
// never on the caller's.
//
// - The socket is connected when the first message is sent. When that fails, the event handler
//   and then every waiting reply handler receive kConnectionInvalid, and so does every later
//   message: the connection is finished.
// - When the peer closes the connection (or sends something malformed), the event handler and
//   then every waiting reply handler receive kConnectionInterrupted; the next message connects
//   again.
// - Cancel finishes the connection the same way as a failed connect (kConnectionInvalid).
// - The descriptors of a message's dictionary travel with its first bytes (SCM_RIGHTS); the
//   connection keeps its own duplicates until they are sent.
//
// Destroying the connection cancels it and joins its thread; it must therefore not be destroyed
// from one of its own handlers.
class IPCConnection
{
public:
    using Handler = std::function<void(const IPCObject&)>;

    explicit IPCConnection(std::string socketPath);
    ~IPCConnection();

    IPCConnection(const IPCConnection&) = delete;
    IPCConnection& operator=(const IPCConnection&) = delete;

    // Receives the connection's errors and any message from the peer that is not a reply. Set it
    // before Resume.
    void SetEventHandler(Handler handler);
    // Starts the connection's thread. Messages sent before are delivered once it runs.
    void Resume();

    // Sends a message for which no reply is expected.
    void SendMessage(const IPCDictionary& message);
    // Sends a message; replyHandler receives the peer's reply or the connection's error.
    void SendMessageWithReply(const IPCDictionary& message, Handler replyHandler);
    // Finishes the connection; see above.
    void Cancel();

private:
    enum class State
    {
        kIdle,
        kConnecting,
        kConnected,
        kInvalid,
    };

    // All of the following run on the connection's thread.
    void Submit(const IPCDictionary& message, Handler replyHandler);
    void StartConnect();
    void StartRead();
    void ReadBody(std::uint32_t bodySize);
    void HandleFrame();
    void WriteNext();
    // Writes the front frame from offset on and moves on to the next one.
    void WriteRest(std::size_t offset);
    // Sends the start of the front frame together with its descriptors.
    void WriteWithDescriptors();
    void Invalidate();
    void Interrupt();
    void Deliver(const Handler& handler, const IPCObject& object);
    void FailPendingReplies(IPCObject::Error error);
    void Run();

    const std::string mSocketPath;
    Handler mEventHandler;
    boost::asio::io_context mIo;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;
    boost::asio::local::stream_protocol::socket mSocket;
    std::thread mThread;

    // Connection's thread only.
    State mState = State::kIdle;
    // Counts connection attempts; completions of an earlier attempt are ignored.
    std::uint64_t mGeneration = 0;
    std::uint64_t mNextId = 1;
    std::map<std::uint64_t, Handler> mPendingReplies;
    struct Outgoing
    {
        std::shared_ptr<const std::string> mFrame;
        // Holds the descriptors that go with the frame's first bytes until they are sent.
        IPCDictionary mMessage;
        bool mDescriptorsSent = false;
    };
    std::deque<Outgoing> mOutgoing;
    bool mWriting = false;
    std::array<unsigned char, 4> mHeader{};
    std::string mBody;
};

}  // namespace Norvane::IPC
