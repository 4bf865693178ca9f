#pragma once

#include <Poco/Net/HTTPServer.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Norvane::Testing
{

// One scripted answer of ScriptedHttpServer.
struct ScriptedResponse
{
    int mStatus = 200;
    std::vector<std::pair<std::string, std::string>> mHeaders;
    std::string mBody;
    // Sends "Content-Length: mContentLength" (or the body's size when that is -1); without it
    // the body is sent raw and the connection closed after it.
    bool mSendContentLength = true;
    std::int64_t mContentLength = -1;
    // Closes the connection after this many body bytes (-1: send the whole body), having kept
    // it open and silent for mStallBeforeClose first.
    std::int64_t mCloseAfter = -1;
    std::chrono::milliseconds mStallBeforeClose{0};
    // Waits this long before answering (cut short when the server stops).
    std::chrono::milliseconds mDelay{0};
};

// What the server received for one request.
struct ReceivedRequest
{
    std::string mMethod;
    std::string mUri;
    std::map<std::string, std::string> mHeaders;

    // The header's value, or "<absent>" when the request had none.
    std::string Header(const std::string& name) const;
};

// HTTP server on 127.0.0.1 with an ephemeral port that answers from a script: queued responses
// in order, then the fallback (404 unless set). Records every request and counts connections.
// Ignores SIGPIPE in the process, so that writing to a connection the client dropped is harmless.
class ScriptedHttpServer
{
public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();

    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t GetPort() const { return mPort; }
    // "127.0.0.1:<port>", the address without a scheme.
    std::string GetAddress() const;
    // "http://127.0.0.1:<port>".
    std::string GetBaseUrl() const;

    void Enqueue(ScriptedResponse response);
    void SetFallback(ScriptedResponse response);

    std::vector<ReceivedRequest> GetRequests() const;
    // Connections accepted since the start.
    int GetConnectionCount() const;

    // Serves the next request (called on the server's threads).
    ScriptedResponse NextResponse(ReceivedRequest request);
    // Waits for delay unless the server stops first; false when it stopped.
    bool Wait(std::chrono::milliseconds delay);

private:
    mutable std::mutex mMutex;
    std::condition_variable mStopping;
    bool mStopped = false;
    std::deque<ScriptedResponse> mQueue;
    ScriptedResponse mFallback;
    std::vector<ReceivedRequest> mRequests;
    std::uint16_t mPort = 0;
    std::unique_ptr<Poco::Net::HTTPServer> mServer;
};

}  // namespace Norvane::Testing
