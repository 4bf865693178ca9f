/*
 * Checks how IPCConnection reports failures and replies, first with a missing service and then
 * with a TestServer named Echo, each inside a TempServiceFolder. Observed records one name:text
 * line for each handler call under a single mutex, together with the thread that made the call, so
 * each test can compare the whole ordered history. SendAndNotify links a reply handler to a future
 * that becomes ready only after the reply has been recorded, so the tests wait on that future
 * instead of sleeping. The expected histories require that a failure reaches the event handler
 * before the pending replies it ends.
 */
#include "interprocess/src/linux/IPCConnection.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "interprocess/src/IPCCommon.h"
#include "support/TestServer.h"

namespace Norvane::IPC
{
namespace
{

using Testing::TempServiceFolder;
using Testing::TestServer;

// What the handlers of a connection saw, in order, with the thread they ran on.
struct Observed
{
    // Guards both vectors, because handlers run on the connection's thread while the test reads
    // the results.
    std::mutex mMutex;
    std::vector<std::string> mEvents;
    // Entry i is the thread that produced mEvents entry i; both are pushed under the same lock, so
    // they stay paired.
    std::vector<std::thread::id> mThreads;

    // The handler captures this, so the Observed must outlive every connection that may call it;
    // each test declares it before the connection, so the connection is destroyed first.
    IPCConnection::Handler Recorder(const std::string& name)
    {
        return [this, name](const IPCObject& object)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            std::string text = name + ":";
            // Errors are checked before the payload, so a failure is recorded as name:invalid or
            // name:interrupted and not as message text.
            if (object.GetError() == IPCObject::Error::kConnectionInvalid)
            {
                text += "invalid";
            }
            else if (object.GetError() == IPCObject::Error::kConnectionInterrupted)
            {
                text += "interrupted";
            }
            else
            {
                // A reply with no message data member is recorded as name:(none) instead of being
                // skipped, so a missing payload still shows in the history.
                const std::string* message = object.GetDictionary().GetData(kPropertyMessage);
                text += message ? *message : "(none)";
            }
            mEvents.push_back(text);
            mThreads.push_back(std::this_thread::get_id());
        };
    }

    // Returns a copy taken under the lock, so the caller can compare it while handlers may still
    // be running.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
};

// Sends one message with a reply handler that fulfils a promise after recording.
std::future<void> SendAndNotify(IPCConnection& connection, Observed& observed,
                                const std::string& name, const std::string& text)
{
    // std::promise is move-only, so the lambda holds it through a shared_ptr that every copy of
    // the handler shares.
    auto done = std::make_shared<std::promise<void>>();
    IPCConnection::Handler record = observed.Recorder(name);
    connection.SendMessageWithReply(CreateMessage("test", text),
                                    [record, done](const IPCObject& reply)
                                    {
                                        // Recording happens before set_value, so once the future
                                        // is ready the reply's line is already in mEvents.
                                        record(reply);
                                        done->set_value();
                                    });
    return done->get_future();
}

TEST(IPCConnection, MissingServiceIsInvalidForEveryMessageOnTheLinkThread)
{
    TempServiceFolder folder;
    Observed observed;
    // Nothing listens at this path in the fresh folder, so the connection can only fail.
    IPCConnection connection(folder.Path() + "/com.Norvane.Nobody");
    connection.SetEventHandler(observed.Recorder("event"));
    connection.Resume();
    auto first = SendAndNotify(connection, observed, "reply1", "a");
    ASSERT_EQ(first.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // A message sent after the failure is already known fails the same way, and no second event
    // line is raised.
    auto second = SendAndNotify(connection, observed, "reply2", "b");
    ASSERT_EQ(second.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // The owner hears of the failure before anyone waiting for a reply does, and only once.
    EXPECT_EQ(observed.Events(),
              (std::vector<std::string>{"event:invalid", "reply1:invalid", "reply2:invalid"}));
    // Every handler, the event handler and the reply handlers alike, ran on a thread other than
    // the test's.
    for (const std::thread::id& id : observed.mThreads)
    {
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(IPCConnection, RepliesFollowRequestsAndCancelEndsWaitingOnes)
{
    TempServiceFolder folder;
    TestServer server("Echo");
    ASSERT_TRUE(server.Start());
    Observed observed;
    IPCConnection connection(folder.Path() + "/com.Norvane.Echo");
    connection.SetEventHandler(observed.Recorder("event"));
    connection.Resume();
    // The one-way message counts as a server request but adds no line to the history.
    connection.SendMessage(CreateMessage("test", "one-way"));
    auto answered = SendAndNotify(connection, observed, "reply1", "x");
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // This request is still waiting for its reply when Cancel runs, as the expected reply2:invalid
    // line shows.
    auto held = SendAndNotify(connection, observed, "reply2", "hold");
    // Three requests (one-way, x and hold) must have reached the server first, so the hold request
    // is known to be in flight.
    ASSERT_TRUE(server.WaitForRequests(3));
    connection.Cancel();
    ASSERT_EQ(held.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // After Cancel, a new message fails at once as invalid and never reaches the server, which
    // still counts three requests.
    auto late = SendAndNotify(connection, observed, "reply3", "y");
    ASSERT_EQ(late.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(observed.Events(), (std::vector<std::string>{"reply1:got:x", "event:invalid",
                                                           "reply2:invalid", "reply3:invalid"}));
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(IPCConnection, PeerClosingInterruptsAndTheNextMessageReconnects)
{
    TempServiceFolder folder;
    TestServer server("Echo");
    ASSERT_TRUE(server.Start());
    Observed observed;
    IPCConnection connection(folder.Path() + "/com.Norvane.Echo");
    connection.SetEventHandler(observed.Recorder("event"));
    connection.Resume();
    auto held = SendAndNotify(connection, observed, "reply1", "hold");
    // Waiting here ensures the hold request is in flight when the peer goes away.
    ASSERT_TRUE(server.WaitForRequests(1));
    // Closing the peer side is reported as interrupted, not invalid, both to the owner and to the
    // waiting reply.
    server.Stop();
    ASSERT_EQ(held.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    ASSERT_TRUE(server.Start());
    // The same connection object is used without another Resume: the next message reconnects, and
    // no second event is raised.
    auto again = SendAndNotify(connection, observed, "reply2", "z");
    ASSERT_EQ(again.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(observed.Events(), (std::vector<std::string>{"event:interrupted",
                                                           "reply1:interrupted", "reply2:got:z"}));
}

}  // namespace
}  // namespace Norvane::IPC
