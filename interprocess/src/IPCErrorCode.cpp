/*
 * Holds a text for each error code and joins it with the detail that each result carries; NoError
 * has no text, so its message is the detail alone.
 */
#include "IPCErrorCode.h"

#include <utility>

namespace Norvane::IPC
{

const char* const IPCErrorCodeMessages[7] = {
    "",
    "Unknown error.",
    "Connection to server process failed. ",
    "Timeout while waiting for a reply.",
    "Another operation is in progress.",
    "Tried to receive a reply but not message was sent.",
    "The received message is malformed.",
};

const IPCErrorCode IPCErrorCode::ok{NoError, std::string()};

IPCErrorCode::IPCErrorCode(IPCErrorCodeEnum value, std::string detail)
    : mValue(value), mDetail(std::move(detail))
{
}

std::string IPCErrorCode::GetErrorMessage() const
{
    return GetErrorMessage(mValue) + mDetail;
}

std::string IPCErrorCode::GetErrorMessage(IPCErrorCodeEnum value)
{
    // Values outside 1 to 6, NoError included, give an empty text instead of reading outside the
    // table.
    if (value >= UnknownError && value <= MalformedMessage)
    {
        return IPCErrorCodeMessages[value];
    }
    return std::string();
}

}  // namespace Norvane::IPC
