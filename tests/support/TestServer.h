#pragma once

#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "helper/IPCServer.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/IPCErrorCode.h"
#include "interprocess/src/linux/IPCServicePath.h"

namespace Norvane::IPC
{

// Lets test failures show codes as their value and text.
inline void PrintTo(const IPCErrorCode& code, std::ostream* out)
{
    *out << code.GetValue() << " \"" << code.GetErrorMessage() << '"';
}

}  // namespace Norvane::IPC

namespace Norvane::Testing
{

// A temporary service folder that the link uses while the object lives.
class TempServiceFolder
{
public:
    TempServiceFolder()
    {
        char pattern[] = "/tmp/ipcXXXXXX";
        mPath = ::mkdtemp(pattern);
        IPC::ServicePath::SetFolderOverride(mPath);
    }
    ~TempServiceFolder()
    {
        IPC::ServicePath::SetFolderOverride("");
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mPath, ignored);
    }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// An in-process server for the link's tests. It records every request and answers according
// to the request text:
//   "hold"          never answered;
//   "slow:<ms>"     answered "got:slow" after that many milliseconds;
//   "bare"          answered with a dictionary without "message";
//   anything else   answered with "got:" followed by the request text.
class TestServer
{
public:
    struct Request
    {
        std::optional<std::string> mSource;
        std::optional<std::string> mMessage;
        Helper::IPCServer::Peer mPeer;
    };

    explicit TestServer(const std::string& serverName)
        : mServer(IPC::ServicePath::SocketPath(IPC::kMacDomainName + serverName, true),
                  [this](const IPC::IPCDictionary& request, const Helper::IPCServer::Peer& peer)
                  { return Handle(request, peer); })
    {
    }

    bool Start() { return mServer.Start(); }
    void Stop() { mServer.Stop(); }

    std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }

    // Waits until count requests have arrived; false after two seconds.
    bool WaitForRequests(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mArrived.wait_for(lock, std::chrono::seconds(2),
                                 [&] { return mRequests.size() >= count; });
    }

private:
    std::optional<IPC::IPCDictionary> Handle(const IPC::IPCDictionary& request,
                                             const Helper::IPCServer::Peer& peer)
    {
        Request record;
        if (const std::string* source = request.GetString(IPC::kPropertySource))
        {
            record.mSource = *source;
        }
        const std::string* message = request.GetData(IPC::kPropertyMessage);
        if (message != nullptr)
        {
            record.mMessage = *message;
        }
        record.mPeer = peer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRequests.push_back(record);
        }
        mArrived.notify_all();
        const std::string text = message ? *message : std::string();
        IPC::IPCDictionary reply;
        if (text == "hold")
        {
            return std::nullopt;
        }
        if (text == "bare")
        {
            return reply;
        }
        if (text.rfind("slow:", 0) == 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(text.substr(5))));
            reply.SetData(IPC::kPropertyMessage, "got:slow");
            return reply;
        }
        reply.SetData(IPC::kPropertyMessage, "got:" + text);
        return reply;
    }

    std::mutex mMutex;
    std::condition_variable mArrived;
    std::vector<Request> mRequests;
    Helper::IPCServer mServer;
};

}  // namespace Norvane::Testing
