#pragma once

#include <utility>

#include "interprocess/src/IPCDictionary.h"

namespace Norvane::IPC
{

// What a connection delivers to its handlers: a dictionary (a reply or a message from the peer)
// or an error of the connection.
class IPCObject
{
public:
    enum class Error
    {
        kNone,
        // The service could not be reached, or the connection was cancelled. Final: the
        // connection delivers nothing after it and refuses further messages.
        kConnectionInvalid,
        // The peer closed the connection (or broke the protocol). The next message reconnects.
        kConnectionInterrupted,
    };

    explicit IPCObject(IPCDictionary dictionary) : mDictionary(std::move(dictionary)) {}
    explicit IPCObject(Error error) : mError(error) {}

    bool IsError() const { return mError != Error::kNone; }
    Error GetError() const { return mError; }
    const IPCDictionary& GetDictionary() const { return mDictionary; }

private:
    Error mError = Error::kNone;
    IPCDictionary mDictionary;
};

}  // namespace Norvane::IPC
