/*
 * Serves HTTP on a free loopback port with Poco and answers each request with the next response
 * queued by Enqueue, or with the fallback (404 unless SetFallback changes it) once the queue is
 * empty. Each request's method, URI and headers are recorded under mMutex in arrival order. Every
 * handler holds a reference to the server and applies its script's delay, status, headers,
 * Content-Length and early close. Delays and stalls wait on mStopping, so the destructor can end
 * them before it waits for the running handlers.
 */
#include "ScriptedHttpServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <Poco/String.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace Norvane::Testing
{

namespace
{

class ScriptedHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit ScriptedHandler(ScriptedHttpServer& server) : mServer(server) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        ReceivedRequest received;
        received.mMethod = request.getMethod();
        received.mUri = request.getURI();
        for (const auto& field : request)
        {
            received.mHeaders[field.first] = field.second;
        }
        // The request is recorded and the script is popped under one lock, so concurrent handlers
        // each get a different queued response.
        const ScriptedResponse script = mServer.NextResponse(std::move(received));
        // When shutdown ends the wait early, the handler returns without setting a status, headers
        // or body.
        if (script.mDelay.count() > 0 && !mServer.Wait(script.mDelay))
        {
            return;
        }
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(script.mStatus));
        for (const auto& header : script.mHeaders)
        {
            response.set(header.first, header.second);
        }
        // A non-negative mContentLength can announce a different size than is written: for
        // example, a 10-byte body with mContentLength 20 announces 20 and writes 10.
        std::int64_t toSend = static_cast<std::int64_t>(script.mBody.size());
        if (script.mSendContentLength)
        {
            response.setContentLength64(script.mContentLength >= 0 ? script.mContentLength
                                                                   : toSend);
        }
        else
        {
            response.setKeepAlive(false);
        }
        // For example, a 100-byte body with mCloseAfter 40 writes 40 bytes and then closes, while
        // any Content-Length that was sent still announces 100.
        if (script.mCloseAfter >= 0)
        {
            toSend = std::min(toSend, script.mCloseAfter);
            response.setKeepAlive(false);
        }
        std::ostream& body = response.send();
        body.write(script.mBody.data(), static_cast<std::streamsize>(toSend));
        body.flush();
        // The stall keeps the connection open after the cut body until the stall time passes or
        // shutdown wakes the wait.
        if (script.mCloseAfter >= 0 && script.mStallBeforeClose.count() > 0)
        {
            mServer.Wait(script.mStallBeforeClose);
        }
    }

private:
    ScriptedHttpServer& mServer;
};

class ScriptedHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit ScriptedHandlerFactory(ScriptedHttpServer& server) : mServer(server) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& /*request*/) override
    {
        return new ScriptedHandler(mServer);
    }

private:
    ScriptedHttpServer& mServer;
};

}  // namespace

std::string ReceivedRequest::Header(const std::string& name) const
{
    for (const auto& header : mHeaders)
    {
        if (Poco::icompare(header.first, name) == 0)
        {
            return header.second;
        }
    }
    // A missing header yields "<absent>", which tells it apart from a header that was sent empty.
    return "<absent>";
}

ScriptedHttpServer::ScriptedHttpServer()
{
    // Ignoring SIGPIPE keeps a write to a connection that the client has already closed from
    // ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    mFallback.mStatus = 404;
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    mPort = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    params->setKeepAlive(true);
    mServer =
        std::make_unique<Poco::Net::HTTPServer>(new ScriptedHandlerFactory(*this), socket, params);
    mServer->start();
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // mStopped is set under mMutex, so a Wait cannot check the predicate and then miss the
        // notify_all.
        mStopped = true;
    }
    mStopping.notify_all();
    mServer->stopAll(true);
    // Handlers still running hold a reference to this object: wait until they are done.
    while (mServer->currentThreads() > 0)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mServer.reset();
}

std::string ScriptedHttpServer::GetAddress() const
{
    return "127.0.0.1:" + std::to_string(mPort);
}

std::string ScriptedHttpServer::GetBaseUrl() const
{
    return "http://" + GetAddress();
}

void ScriptedHttpServer::Enqueue(ScriptedResponse response)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.push_back(std::move(response));
}

void ScriptedHttpServer::SetFallback(ScriptedResponse response)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFallback = std::move(response);
}

std::vector<ReceivedRequest> ScriptedHttpServer::GetRequests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

int ScriptedHttpServer::GetConnectionCount() const
{
    return mServer->totalConnections();
}

ScriptedResponse ScriptedHttpServer::NextResponse(ReceivedRequest request)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRequests.push_back(std::move(request));
    if (mQueue.empty())
    {
        // The fallback is copied and not removed, so it answers every request that arrives after
        // the queue is empty.
        return mFallback;
    }
    ScriptedResponse next = std::move(mQueue.front());
    mQueue.pop_front();
    return next;
}

bool ScriptedHttpServer::Wait(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // True when the whole delay passed; false as soon as mStopped is set, and at once if it was
    // set already.
    return !mStopping.wait_for(lock, delay, [this] { return mStopped; });
}

}  // namespace Norvane::Testing
