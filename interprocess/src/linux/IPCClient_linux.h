#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "interprocess/src/IMessageClient.h"

namespace Norvane::IPC
{

// Client of a named server process over the link. The service is the socket named
// kMacDomainName + server name in the service folder (see IPCServicePath.h): the privileged
// folder when privileged is set. Serves one caller thread at a time and allows one pending
// request; replies arrive on the connection's thread and are handed over through a promise.
class IPCClient : public IMessageClient
{
public:
    // timeoutMs bounds the wait of ReceiveReply; 0 waits without limit.
    IPCClient(std::string clientName, std::string serverName, std::uint32_t timeoutMs,
              bool privileged);
    // Cancels the connection, collects the result of a pending request (which the cancelled
    // connection delivers) and waits for the connection to report its end, a second at most.
    ~IPCClient() override;

    IPCErrorCode Send(const std::string& message) override;
    IPCErrorCode AsyncSendWithReply(const std::string& message) override;
    IPCErrorCode ReceiveReply(std::string& reply) override;

    // AsyncSendWithReply of a message that carries open descriptors, by member name, to the
    // server's process (the caller keeps its own). MalformedMessage, with nothing sent, when
    // one of them cannot be duplicated or there are more than the link carries.
    IPCErrorCode AsyncSendWithDescriptors(const std::string& message,
                                          const std::map<std::string, int>& descriptors);
    // AsyncSendWithDescriptors, then, when that worked, ReceiveReply.
    IPCErrorCode SyncSendWithDescriptors(const std::string& message,
                                         const std::map<std::string, int>& descriptors,
                                         std::string& reply);

    // Creates a new connection when the current one is no longer believed usable.
    virtual IPCErrorCode ReconnectIfNeeded();

    class Implementation;

private:
    std::unique_ptr<Implementation> mImplementation;
};

}  // namespace Norvane::IPC
