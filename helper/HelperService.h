#pragma once

#include <string>
#include <vector>

#include "interprocess/src/IPCDictionary.h"
#include "interprocess/src/linux/IPCServer.h"

namespace Norvane::IPC
{

// What the helper tool does with a request: it serves only the clients of its installation
// record and runs only the package installer, with an argument vector.
//
// Requests (the "message" data of the dictionary):
// - "version": answered with the build identity of the running helper;
// - "run " followed by exactly "<package installer> -verboseR -target / -pkg <package>", where
//   the package is the absolute path of an existing regular file: the installer runs and the
//   answer is "ok" when it exits with status 0;
// anything else, and any request of another client, is answered with a text that is not "ok".
class HelperService
{
public:
    // The answer to a request that was not carried out begins with this text.
    static constexpr const char* kRefused = "refused: ";
    static constexpr const char* kRunPrefix = "run ";

    HelperService(std::string recordFile, std::string packageInstaller, std::string buildId);

    // The server handler: the reply dictionary for a request from peer.
    IPCDictionary HandleRequest(const IPCDictionary& request, const IPCServer::Peer& peer) const;

    // The reply text for a request text from peer.
    std::string Process(const std::string& message, const IPCServer::Peer& peer) const;

    // True when words are the package-installer command this helper runs; else the reason.
    bool IsAllowedCommand(const std::vector<std::string>& words, std::string& reason) const;

private:
    std::string RunCommand(const std::vector<std::string>& words) const;

    const std::string mRecordFile;
    const std::string mPackageInstaller;
    const std::string mBuildId;
};

}  // namespace Norvane::IPC
