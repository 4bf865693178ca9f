/*
 * Exercises IPCClient against a TestServer in a temporary service folder. The server records each
 * request with its source name and peer credentials and replies "got:" plus the message; a
 * "slow:N" request is answered "got:slow" after N ms, "hold" gets no answer and "bare" a reply
 * with no body. Tests cover messages with zero bytes, one request in flight at a time, failures
 * when no server listens or it stops mid-request, reconnection on the next request, the reply
 * timeout where 0 means no limit, and a destructor that does not wait for a pending reply.
 */
#include "interprocess/src/linux/IPCClient_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "support/TestServer.h"

namespace Norvane::IPC
{
namespace
{

using namespace std::string_literals;
using Testing::TempServiceFolder;
using Testing::TestServer;
using Clock = std::chrono::steady_clock;

// Whole milliseconds since start on the monotonic clock, truncated.
long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class IPCClientTest : public testing::Test
{
protected:
    // Declared before the server, so the folder is built first and destroyed last.
    TempServiceFolder mFolder;
    TestServer mServer{"TestServer"};
};

TEST_F(IPCClientTest, MessagesArriveWholeAndRepliesComeBack)
{
    ASSERT_TRUE(mServer.Start());
    // The client name holds a zero byte and the server sees only "upd" as the source, while
    // message bodies keep their zero bytes intact.
    IPCClient client("upd\0ater"s, "TestServer", 0, true);
    EXPECT_EQ(client.Send("one-way"), IPCErrorCode::ok);
    const std::string message = "run\0with\0zeros"s;
    std::string reply;
    ASSERT_EQ(client.SyncSendWithReply(message, reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "got:" + message);

    const auto requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].mMessage, "one-way");
    EXPECT_EQ(requests[1].mMessage, message);
    EXPECT_EQ(requests[1].mSource, "upd");
    // Peer credentials come from the connection itself: this process's pid and uid.
    EXPECT_EQ(requests[1].mPeer.mPid, ::getpid());
    EXPECT_EQ(requests[1].mPeer.mUid, ::getuid());

    // A new name applies from the next request on.
    client.SetClientName("renamed");
    ASSERT_EQ(client.SyncSendWithReply("again", reply), IPCErrorCode::ok);
    EXPECT_EQ(mServer.Requests().back().mSource, "renamed");
}

TEST_F(IPCClientTest, ReceiveWithoutRequestReportsNoMessageSent)
{
    ASSERT_TRUE(mServer.Start());
    IPCClient client("updater", "TestServer", 0, true);
    std::string reply = "unchanged";
    // With nothing sent, ReceiveReply returns NoMessageSent, leaves reply untouched and sends
    // nothing.
    const IPCErrorCode code = client.ReceiveReply(reply);
    EXPECT_EQ(code.GetValue(), NoMessageSent);
    EXPECT_EQ(code.GetErrorMessage(), "Tried to receive a reply but not message was sent.");
    EXPECT_EQ(reply, "unchanged");
    EXPECT_TRUE(mServer.Requests().empty());
}

TEST_F(IPCClientTest, OneRequestAtATime)
{
    ASSERT_TRUE(mServer.Start());
    IPCClient client("updater", "TestServer", 0, true);
    ASSERT_EQ(client.AsyncSendWithReply("slow:200"), IPCErrorCode::ok);
    // While a reply is pending, both another request with reply and a one-way Send are refused
    // with OperationInProgress.
    EXPECT_EQ(client.AsyncSendWithReply("second").GetValue(), OperationInProgress);
    EXPECT_EQ(client.Send("third").GetValue(), OperationInProgress);
    std::string reply;
    ASSERT_EQ(client.ReceiveReply(reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "got:slow");
    // Collected: the client takes requests again, and the refused ones were never sent.
    ASSERT_EQ(client.SyncSendWithReply("fourth", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "got:fourth");
    const auto requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].mMessage, "slow:200");
    EXPECT_EQ(requests[1].mMessage, "fourth");
}

TEST_F(IPCClientTest, ReplyWithoutMessageIsAnEmptySuccess)
{
    ASSERT_TRUE(mServer.Start());
    IPCClient client("updater", "TestServer", 0, true);
    // A reply without a body clears the string instead of leaving old text.
    std::string reply = "stale";
    EXPECT_EQ(client.SyncSendWithReply("bare", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "");
}

TEST_F(IPCClientTest, MissingServerFailsAndTheNextRequestConnectsAgain)
{
    IPCClient client("updater", "TestServer", 0, true);
    std::string reply = "unchanged";
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // Each attempt fails with ConnectionFailed and clears reply; no broken state remains, so
        // once the server starts the next request connects.
        EXPECT_EQ(client.SyncSendWithReply("anyone?", reply).GetValue(), ConnectionFailed);
    }
    EXPECT_EQ(reply, "");
    ASSERT_TRUE(mServer.Start());
    ASSERT_EQ(client.SyncSendWithReply("now", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "got:now");
}

TEST_F(IPCClientTest, ServerGoingAwayWhileWaitingFailsAndALaterRequestReconnects)
{
    ASSERT_TRUE(mServer.Start());
    IPCClient client("updater", "TestServer", 0, true);
    ASSERT_EQ(client.AsyncSendWithReply("hold"), IPCErrorCode::ok);
    ASSERT_TRUE(mServer.WaitForRequests(1));
    // Stopping the server while its reply is awaited makes ReceiveReply fail rather than wait.
    mServer.Stop();
    std::string reply;
    EXPECT_EQ(client.ReceiveReply(reply).GetValue(), ConnectionFailed);
    ASSERT_TRUE(mServer.Start());
    ASSERT_EQ(client.SyncSendWithReply("back", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "got:back");
}

TEST_F(IPCClientTest, TimeoutZeroWaitsForASlowServer)
{
    ASSERT_TRUE(mServer.Start());
    // Timeout 0 means no limit, so a reply that takes 400 ms is awaited.
    IPCClient client("updater", "TestServer", 0, true);
    std::string reply;
    const auto start = Clock::now();
    ASSERT_EQ(client.SyncSendWithReply("slow:400", reply), IPCErrorCode::ok);
    EXPECT_GE(MillisecondsSince(start), 400);
    EXPECT_EQ(reply, "got:slow");
}

TEST_F(IPCClientTest, TimeoutGivesUpOnASilentServerAndTheClientRecovers)
{
    ASSERT_TRUE(mServer.Start());
    // A 100 ms timeout ends the wait on "hold" with ConnectionFailed well before 1.5 s; reply
    // keeps its value and the next request works.
    IPCClient client("updater", "TestServer", 100, true);
    std::string reply = "unchanged";
    const auto start = Clock::now();
    EXPECT_EQ(client.SyncSendWithReply("hold", reply).GetValue(), ConnectionFailed);
    const long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 100);
    EXPECT_LT(elapsed, 1500);
    EXPECT_EQ(reply, "unchanged");
    ASSERT_EQ(client.SyncSendWithReply("after", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "got:after");
}

TEST_F(IPCClientTest, DestructionEndsAPendingRequestWithinABoundedTime)
{
    ASSERT_TRUE(mServer.Start());
    auto client = std::make_unique<IPCClient>("updater", "TestServer", 0, true);
    ASSERT_EQ(client->AsyncSendWithReply("hold"), IPCErrorCode::ok);
    ASSERT_TRUE(mServer.WaitForRequests(1));
    const auto start = Clock::now();
    // Destroyed on another thread so that a destructor stuck on the unanswered "hold" is caught
    // within 3 s; it must return within 500 ms.
    auto destroyed = std::async(std::launch::async, [&client] { client.reset(); });
    if (destroyed.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
    {
        ADD_FAILURE() << "the destructor waits for an answer that never comes";
        mServer.Stop();  // Ends the wait so that the test can finish.
    }
    destroyed.get();
    EXPECT_LT(MillisecondsSince(start), 500);
}

}  // namespace
}  // namespace Norvane::IPC
