/*
 * Keeps the client and server names for the transports derived from it, and builds the blocking
 * send-with-reply from their two steps, returning a failed send's error without waiting for any
 * reply.
 */
#include "IMessageClient.h"

#include <utility>

namespace Norvane::IPC
{

IMessageClient::IMessageClient(std::string clientName, std::string serverName)
    : mClientName(std::move(clientName)), mServerName(std::move(serverName))
{
}

void IMessageClient::SetClientName(const std::string& name)
{
    mClientName = name;
}

IPCErrorCode IMessageClient::SyncSendWithReply(const std::string& message, std::string& reply)
{
    IPCErrorCode code = AsyncSendWithReply(message);
    if (code)
    {
        return code;
    }
    return ReceiveReply(reply);
}

}  // namespace Norvane::IPC
