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
// Keys of the descriptors that go with a "run" request to the helper: the package file opened
// by the client, and its signature file when it has one.
const std::string kPropertyPackage = "package";
const std::string kPropertySignature = "signature";

// The message dictionary of a message: "source" holds source up to its first zero byte,
// "message" holds every byte of message.
IPCDictionary CreateMessage(const std::string& source, const std::string& message);

}  // namespace Norvane::IPC
