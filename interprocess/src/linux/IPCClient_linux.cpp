#include "IPCClient_linux.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

#include "IPCConnection.h"
#include "IPCServicePath.h"
#include "interprocess/src/IPCCommon.h"

namespace Norvane::IPC
{
namespace
{

// How long the destructor waits for the cancelled connection to report its end; it normally
// does at once.
constexpr std::chrono::seconds kEndReportWait{1};

}  // namespace

class IPCClient::Implementation
{
public:
    Implementation(std::uint32_t timeoutMs, bool privileged)
        : mTimeoutMs(timeoutMs), mPrivileged(privileged)
    {
    }

    bool IsPending() const { return mReplyFuture.valid(); }

    // Reply handler, on the connection's thread: turns the reply or error into the result of
    // the pending request.
    void HandleReply(const IPCObject& reply)
    {
        IPCErrorCode result(UnknownError, std::string());
        if (!reply.IsError())
        {
            const std::string* message = reply.GetDictionary().GetData(kPropertyMessage);
            if (message != nullptr)
            {
                mReply = *message;
            }
            result = IPCErrorCode::ok;
        }
        else if (reply.GetError() == IPCObject::Error::kConnectionInvalid ||
                 reply.GetError() == IPCObject::Error::kConnectionInterrupted)
        {
            result = IPCErrorCode(ConnectionFailed, std::string());
        }
        mReplyPromise.set_value(result);
    }

    // Event handler of the connection, on the connection's thread. An interrupted connection
    // stays usable (it reconnects on the next message); an invalid one is replaced by the next
    // request.
    void HandleEvent(const IPCObject& event)
    {
        if (!event.IsError() || event.GetError() == IPCObject::Error::kConnectionInterrupted)
        {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mEndMutex);
            mConnected.exchange(false);
        }
        mEnded.notify_all();
    }

    std::unique_ptr<IPCConnection> mConnection;
    std::atomic<bool> mConnected{false};
    // Signalled when the event handler clears mConnected; the clearing is made under the mutex,
    // so that a waiter cannot miss it.
    std::mutex mEndMutex;
    std::condition_variable mEnded;
    std::future<IPCErrorCode> mReplyFuture;
    std::promise<IPCErrorCode> mReplyPromise;
    std::string mReply;
    std::uint32_t mTimeoutMs;
    bool mPrivileged;
};

IPCClient::IPCClient(std::string clientName, std::string serverName, std::uint32_t timeoutMs,
                     bool privileged)
    : IMessageClient(std::move(clientName), std::move(serverName)),
      mImplementation(std::make_unique<Implementation>(timeoutMs, privileged))
{
    // Creating the connection reports nothing: failures arrive with the first reply.
    ReconnectIfNeeded();
}

IPCClient::~IPCClient()
{
    Implementation& impl = *mImplementation;
    if (impl.mConnected.load() && impl.mConnection)
    {
        impl.mConnection->Cancel();
    }
    // The cancelled connection answers a pending request itself.
    if (impl.IsPending())
    {
        impl.mReplyFuture.get();
    }
    {
        std::unique_lock<std::mutex> lock(impl.mEndMutex);
        impl.mEnded.wait_for(lock, kEndReportWait, [&impl] { return !impl.mConnected.load(); });
    }
    // Joins the connection's thread: no handler runs after this.
    impl.mConnection.reset();
}

IPCErrorCode IPCClient::ReconnectIfNeeded()
{
    Implementation& impl = *mImplementation;
    if (impl.mConnected.load())
    {
        return IPCErrorCode::ok;
    }
    if (impl.IsPending())
    {
        impl.mReplyFuture.get();
    }
    impl.mReplyPromise = std::promise<IPCErrorCode>();
    impl.mReplyFuture = std::future<IPCErrorCode>();
    const std::string serviceName = kMacDomainName + mServerName;
    // Joins the old connection's thread, so that its late events cannot touch the new state.
    impl.mConnection.reset();
    impl.mConnected.exchange(true);
    impl.mConnection =
        std::make_unique<IPCConnection>(ServicePath::SocketPath(serviceName, impl.mPrivileged));
    impl.mConnection->SetEventHandler([&impl](const IPCObject& event) { impl.HandleEvent(event); });
    impl.mConnection->Resume();
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::Send(const std::string& message)
{
    Implementation& impl = *mImplementation;
    if (impl.IsPending())
    {
        return IPCErrorCode(OperationInProgress, std::string());
    }
    ReconnectIfNeeded();
    impl.mConnection->SendMessage(CreateMessage(mClientName, message));
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::AsyncSendWithReply(const std::string& message)
{
    return AsyncSendWithDescriptors(message, {});
}

IPCErrorCode IPCClient::AsyncSendWithDescriptors(const std::string& message,
                                                 const std::map<std::string, int>& descriptors)
{
    Implementation& impl = *mImplementation;
    if (impl.IsPending())
    {
        return IPCErrorCode(OperationInProgress, std::string());
    }
    IPCDictionary dictionary = CreateMessage(mClientName, message);
    for (const auto& [name, descriptor] : descriptors)
    {
        if (!dictionary.SetDescriptor(name, descriptor))
        {
            return IPCErrorCode(MalformedMessage, "cannot attach the descriptor " + name);
        }
    }
    ReconnectIfNeeded();
    impl.mReplyPromise = std::promise<IPCErrorCode>();
    impl.mReplyFuture = impl.mReplyPromise.get_future();
    impl.mReply.clear();
    impl.mConnection->SendMessageWithReply(
        dictionary, [&impl](const IPCObject& reply) { impl.HandleReply(reply); });
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::SyncSendWithDescriptors(const std::string& message,
                                                const std::map<std::string, int>& descriptors,
                                                std::string& reply)
{
    IPCErrorCode code = AsyncSendWithDescriptors(message, descriptors);
    if (code)
    {
        return code;
    }
    return ReceiveReply(reply);
}

IPCErrorCode IPCClient::ReceiveReply(std::string& reply)
{
    Implementation& impl = *mImplementation;
    if (!impl.IsPending())
    {
        return IPCErrorCode(NoMessageSent, std::string());
    }
    if (impl.mTimeoutMs != 0)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(impl.mTimeoutMs);
        if (impl.mReplyFuture.wait_until(deadline) != std::future_status::ready)
        {
            // The cancelled connection answers the request itself (normally ConnectionFailed).
            impl.mConnection->Cancel();
            return impl.mReplyFuture.get();
        }
    }
    IPCErrorCode result = impl.mReplyFuture.get();
    reply = impl.mReply;
    return result;
}

}  // namespace Norvane::IPC
