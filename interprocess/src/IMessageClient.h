#pragma once

#include <string>

#include "IPCErrorCode.h"

namespace Norvane::IPC
{

// A client that sends text messages to a named server process and collects its text replies.
class IMessageClient
{
public:
    virtual ~IMessageClient() = default;

    IMessageClient(const IMessageClient&) = delete;
    IMessageClient& operator=(const IMessageClient&) = delete;

    // Replaces the name sent with every message as its source.
    virtual void SetClientName(const std::string& name);
    // Sends a message without waiting for a reply.
    virtual IPCErrorCode Send(const std::string& message) = 0;
    // Sends a message whose reply ReceiveReply collects later.
    virtual IPCErrorCode AsyncSendWithReply(const std::string& message) = 0;
    // Waits for the reply of the pending request and copies its text into reply.
    virtual IPCErrorCode ReceiveReply(std::string& reply) = 0;

    // AsyncSendWithReply, then, when that worked, ReceiveReply.
    IPCErrorCode SyncSendWithReply(const std::string& message, std::string& reply);

protected:
    IMessageClient(std::string clientName, std::string serverName);

    std::string mClientName;
    std::string mServerName;
};

}  // namespace Norvane::IPC
