#pragma once

#include <string>

#include "IPCDictionary.h"

namespace Norvane::IPC
{

// Prefix of a service name: the helper tool's service is "com.Norvane.UpdaterHelper".
const std::string kMacDomainName = "com.Norvane.";
// Named-pipe prefix of another platform's transport; not used on Linux.
const std::string kWinDomainName = "\\\\.\\pipe\\Norvane.";
// Message-dictionary key of the sender's name (a string member).
const std::string kPropertySource = "source";
// Message-dictionary key of the message body (a data member).
const std::string kPropertyMessage = "message";

// The message dictionary of a message: "source" holds source up to its first zero byte,
// "message" holds every byte of message.
IPCDictionary CreateMessage(const std::string& source, const std::string& message);

}  // namespace Norvane::IPC
