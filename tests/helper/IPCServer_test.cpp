#include "helper/IPCServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <vector>

#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/IPCFrame.h"

#include "interprocess/src/linux/IPCClient_linux.h"
#include "support/TestServer.h"

namespace Norvane::IPC
{
namespace
{

using namespace Norvane::Helper;

using Testing::TempServiceFolder;
using Testing::TestServer;

TEST(IPCServer, SocketIsOpenToEveryUserAndRemovedOnStop)
{
    TempServiceFolder folder;
    const std::string socketPath = folder.Path() + "/com.Norvane.TestServer";
    TestServer server("TestServer");
    ASSERT_TRUE(server.Start());
    struct stat info
    {
    };
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    server.Stop();
    EXPECT_NE(::lstat(socketPath.c_str(), &info), 0);
}

TEST(IPCServer, AnsweringServerIsKeptAndStaleSocketReplaced)
{
    TempServiceFolder folder;
    TestServer first("TestServer");
    ASSERT_TRUE(first.Start());
    TestServer second("TestServer");
    EXPECT_FALSE(second.Start());

    IPCClient client("updater", "TestServer", 0, true);
    std::string reply;
    ASSERT_EQ(client.SyncSendWithReply("who", reply), IPCErrorCode::ok);
    EXPECT_EQ(first.Requests().size(), 1u);
    first.Stop();

    // A socket whose server is gone, as a crashed server leaves it.
    const std::string socketPath = folder.Path() + "/com.Norvane.TestServer";
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    ASSERT_TRUE(second.Start());
    IPCClient laterClient("updater", "TestServer", 0, true);
    ASSERT_EQ(laterClient.SyncSendWithReply("who", reply), IPCErrorCode::ok);
    EXPECT_EQ(second.Requests().size(), 1u);
}

TEST(IPCServer, OtherFileInThePlaceOfTheSocketIsLeftAlone)
{
    TempServiceFolder folder;
    const std::string socketPath = folder.Path() + "/com.Norvane.TestServer";
    std::ofstream(socketPath) << "precious";
    TestServer server("TestServer");
    EXPECT_FALSE(server.Start());
    std::ifstream kept(socketPath);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "precious");
}

int Connect(const std::string& socketPath)
{
    const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(connection);
        return -1;
    }
    return connection;
}

// True when the server closes the connection within timeout (what it still sends is skipped).
bool ClosedWithin(int connection, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{connection, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1)
        {
            return false;
        }
        char buffer[256];
        if (::recv(connection, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0)
        {
            return true;
        }
    }
}

// A server answering "got" to every request of the peers that filter lets through.
class FilteredServer
{
public:
    FilteredServer(const std::string& socketPath, bool allow, IPCServer::Limits limits)
        : mServer(
              socketPath,
              [this](const IPCDictionary&, const IPCServer::Peer&)
              {
                  ++mHandled;
                  IPCDictionary reply;
                  reply.SetData(kPropertyMessage, "got");
                  return std::optional<IPCDictionary>(reply);
              },
              [this, allow](const IPCServer::Peer& peer)
              {
                  mFilteredPid = peer.mPid;
                  return allow;
              },
              limits)
    {
    }

    IPCServer mServer;
    std::atomic<int> mHandled{0};
    std::atomic<pid_t> mFilteredPid{0};
};

TEST(IPCServer, RefusedPeerIsClosedWithoutBeingRead)
{
    TempServiceFolder folder;
    FilteredServer server(folder.Path() + "/com.Norvane.TestServer", false, IPCServer::Limits());
    ASSERT_TRUE(server.mServer.Start());
    IPCClient client("updater", "TestServer", 2000, true);
    std::string reply;
    EXPECT_EQ(client.SyncSendWithReply("who", reply).GetValue(), ConnectionFailed);
    EXPECT_EQ(server.mFilteredPid.load(), ::getpid());
    server.mServer.Stop();
    EXPECT_EQ(server.mHandled.load(), 0);
}

TEST(IPCServer, ConnectionsAreCappedAndMustDeliverRequestsInTime)
{
    TempServiceFolder folder;
    const std::string socketPath = folder.Path() + "/com.Norvane.TestServer";
    IPCServer::Limits limits;
    limits.mMaxConnections = 2;
    // Long beside the pauses below, so that a slow machine cannot turn one into the other.
    limits.mRequestDeadline = std::chrono::seconds(2);
    FilteredServer server(socketPath, true, limits);
    ASSERT_TRUE(server.mServer.Start());

    // A request delivered in pieces within the deadline is served.
    const std::string frame =
        IPCFrame::Encode(1, IPCFrame::kExpectsReply, CreateMessage("updater", "hello"));
    const int slow = Connect(socketPath);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::send(slow, frame.data(), 6, MSG_NOSIGNAL), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto rest = static_cast<ssize_t>(frame.size() - 6);
    ASSERT_EQ(::send(slow, frame.data() + 6, frame.size() - 6, MSG_NOSIGNAL), rest);
    pollfd answered{slow, POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 2000), 1);
    char header[IPCFrame::kHeaderSize];
    EXPECT_EQ(::recv(slow, header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
    EXPECT_EQ(server.mHandled.load(), 1);

    // That connection and a silent one fill the cap: a third is closed at once.
    const int silent = Connect(socketPath);
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int third = Connect(socketPath);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(ClosedWithin(third, std::chrono::seconds(10)));

    // Neither sends a whole request in time: both are closed at the deadline, not before.
    EXPECT_FALSE(ClosedWithin(silent, std::chrono::milliseconds(100)));
    EXPECT_TRUE(ClosedWithin(silent, std::chrono::seconds(10)));
    EXPECT_TRUE(ClosedWithin(slow, std::chrono::seconds(10)));
    for (const int connection : {slow, silent, third})
    {
        ::close(connection);
    }

    IPCClient client("updater", "TestServer", 2000, true);
    std::string reply;
    ASSERT_EQ(client.SyncSendWithReply("again", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "got");
}

// A listening socket at socketPath as the service manager makes one: it outlives the servers
// that it is handed to. -1 on failure.
int Listen(const std::string& socketPath)
{
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0)
    {
        ::close(listener);
        return -1;
    }
    return listener;
}

// Connects to socketPath and sends a request that expects a reply; -1 on failure.
int ConnectAndAsk(const std::string& socketPath)
{
    const std::string frame =
        IPCFrame::Encode(1, IPCFrame::kExpectsReply, CreateMessage("updater", "hello"));
    const int connection = Connect(socketPath);
    if (connection >= 0 && ::send(connection, frame.data(), frame.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(frame.size()))
    {
        ::close(connection);
        return -1;
    }
    return connection;
}

// True when a reply arrives on connection within timeout; false when it ends without one.
bool RepliedWithin(int connection, std::chrono::milliseconds timeout)
{
    pollfd entry{connection, POLLIN, 0};
    char header[IPCFrame::kHeaderSize];
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1 &&
           ::recv(connection, header, sizeof(header), MSG_WAITALL) ==
               static_cast<ssize_t>(sizeof(header));
}

// A server that ends on idle drops no connection: one made at the moment it decides to end is
// served, and it serves on; one made once it has stopped accepting waits in the listening
// socket, which the service manager keeps, and the next server serves it.
TEST(IPCServer, EndingOnIdleDropsNoConnection)
{
    TempServiceFolder folder;
    const std::string socketPath = folder.Path() + "/com.Norvane.TestServer";
    const int listener = Listen(socketPath);
    ASSERT_GE(listener, 0);
    const auto handler = [](const IPCDictionary&, const IPCServer::Peer&)
    {
        IPCDictionary reply;
        reply.SetData(kPropertyMessage, "got");
        return std::optional<IPCDictionary>(reply);
    };
    // Set on the server's thread.
    std::promise<int> atDecision;
    std::promise<int> afterEnd;
    std::atomic<bool> decided{false};
    std::atomic<bool> ended{false};
    IPCServer first(socketPath, handler);
    first.SetIdleDecisionHook(
        [&]
        {
            if (!decided.exchange(true))
            {
                atDecision.set_value(ConnectAndAsk(socketPath));
            }
        });
    first.SetIdleHandler(std::chrono::milliseconds(50),
                         [&]
                         {
                             ended = true;
                             afterEnd.set_value(ConnectAndAsk(socketPath));
                         });
    ASSERT_TRUE(first.StartOn(::fcntl(listener, F_DUPFD_CLOEXEC, 0)));

    auto decision = atDecision.get_future();
    ASSERT_EQ(decision.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const int early = decision.get();
    ASSERT_GE(early, 0);
    EXPECT_TRUE(RepliedWithin(early, std::chrono::seconds(10)));
    // Still serving: the connection it took instead of ending is open.
    EXPECT_FALSE(ended.load());
    ::close(early);

    auto end = afterEnd.get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const int late = end.get();
    ASSERT_GE(late, 0);
    first.Stop();
    IPCServer next(socketPath, handler);
    ASSERT_TRUE(next.StartOn(::fcntl(listener, F_DUPFD_CLOEXEC, 0)));
    EXPECT_TRUE(RepliedWithin(late, std::chrono::seconds(10)));
    next.Stop();
    ::close(late);
    ::close(listener);
}

// A connection to socketPath made by a process of another user (a child that drops to uid and
// hands the connection over), so that the server sees that user's credentials; -1 on failure.
int ConnectAs(uid_t uid, const std::string& socketPath)
{
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Only system calls from here on: the parent has threads.
        const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
            ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            ::_exit(1);
        }
        char control[CMSG_SPACE(sizeof(int))] = {};
        char byte = 'c';
        iovec data{&byte, 1};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &connection, sizeof(int));
        ::_exit(::sendmsg(channel[1], &message, 0) == 1 ? 0 : 1);
    }
    ::close(channel[1]);
    int connection = -1;
    if (child > 0)
    {
        char control[CMSG_SPACE(sizeof(int))] = {};
        char byte = 0;
        iovec data{&byte, 1};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        pollfd ready{channel[0], POLLIN, 0};
        if (::poll(&ready, 1, 5000) == 1 &&
            ::recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) == 1 &&
            CMSG_FIRSTHDR(&message) != nullptr)
        {
            std::memcpy(&connection, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::close(channel[0]);
    return connection;
}

TEST(IPCServer, EveryUserHasAShareOfTheConnectionsAndRootTheLastOne)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "connecting as other users needs root";
    }
    TempServiceFolder folder;
    ::chmod(folder.Path().c_str(), 0755);
    const std::string socketPath = folder.Path() + "/com.Norvane.TestServer";
    IPCServer::Limits limits;
    limits.mMaxConnections = 4;
    limits.mMaxConnectionsPerUser = 2;
    limits.mRequestDeadline = std::chrono::seconds(10);
    FilteredServer server(socketPath, true, limits);
    ASSERT_TRUE(server.mServer.Start());

    // In order: a user's third connection is closed; another user still gets one; the last
    // connection is root's, whichever users hold the others.
    const struct
    {
        uid_t mUid;
        bool mServed;
    } kSteps[] = {{65534, true},  {65534, true}, {65534, false}, {65533, true},
                  {65532, false}, {0, true},     {0, false}};
    std::vector<int> connections;
    for (const auto& step : kSteps)
    {
        const int connection =
            step.mUid == 0 ? Connect(socketPath) : ConnectAs(step.mUid, socketPath);
        ASSERT_GE(connection, 0) << step.mUid;
        connections.push_back(connection);
        if (step.mServed)
        {
            EXPECT_FALSE(ClosedWithin(connection, std::chrono::milliseconds(200))) << step.mUid;
        }
        else
        {
            EXPECT_TRUE(ClosedWithin(connection, std::chrono::seconds(2))) << step.mUid;
        }
    }
    for (const int connection : connections)
    {
        ::close(connection);
    }
}

// Sends frame on connection with descriptors attached to its first byte; true when all of it
// was sent.
bool SendWithDescriptors(int connection, const std::string& frame, const std::vector<int>& sent)
{
    std::vector<char> control(CMSG_SPACE(sizeof(int) * sent.size()), 0);
    iovec data{const_cast<char*>(frame.data()), frame.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * sent.size());
    std::memcpy(CMSG_DATA(header), sent.data(), sizeof(int) * sent.size());
    return ::sendmsg(connection, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

TEST(IPCServer, DescriptorsTravelWithTheirRequestAndStrayOnesAreRefused)
{
    TempServiceFolder folder;
    const std::string socketPath = folder.Path() + "/com.Norvane.TestServer";
    std::atomic<int> handled{0};
    // Answers with what the "file" descriptor reads.
    IPCServer server(socketPath,
                     [&handled](const IPCDictionary& request, const IPCServer::Peer&)
                     {
                         ++handled;
                         char bytes[64] = {};
                         const int file = request.GetDescriptor("file");
                         const ssize_t got = file < 0 ? -1 : ::pread(file, bytes, sizeof(bytes), 0);
                         IPCDictionary reply;
                         reply.SetData(kPropertyMessage,
                                       got < 0 ? std::string("none") : std::string(bytes, got));
                         return std::optional<IPCDictionary>(reply);
                     });
    ASSERT_TRUE(server.Start());
    const std::string path = folder.Path() + "/content";
    std::ofstream(path) << "sent content";
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);

    // Through the client: the server reads the file from the descriptor alone.
    IPCClient client("updater", "TestServer", 5000, true);
    std::string reply;
    ASSERT_EQ(client.SyncSendWithDescriptors("read", {{"file", file}}, reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "sent content");
    ASSERT_EQ(client.SyncSendWithReply("read", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "none");
    EXPECT_EQ(client.SyncSendWithDescriptors("read", {{"file", -1}}, reply).GetValue(),
              MalformedMessage);

    // Descriptors that the frame does not declare, or more than a request may carry, end the
    // connection unanswered.
    const std::string undeclared =
        IPCFrame::Encode(1, IPCFrame::kExpectsReply, CreateMessage("updater", "read"));
    const std::vector<int> fiveFiles(IPCDictionary::kMaxDescriptors + 1, file);
    const int before = handled.load();
    for (const auto& [name, sent] : std::map<std::string, std::vector<int>>{
             {"undeclared", {file}}, {"one too many", fiveFiles}})
    {
        const int connection = Connect(socketPath);
        ASSERT_GE(connection, 0);
        ASSERT_TRUE(SendWithDescriptors(connection, undeclared, sent)) << name;
        EXPECT_TRUE(ClosedWithin(connection, std::chrono::seconds(2))) << name;
        ::close(connection);
    }
    EXPECT_EQ(handled.load(), before);
    ::close(file);

    // The request's descriptors are closed before its reply is sent: a client that unmounts
    // the file system of the file it sent, once it has the reply, finds no file of it open.
    // Here the sent file is a pipe's end, whose other end sees the close at once.
    for (int round = 0; round < 50; ++round)
    {
        int pipeEnds[2];
        ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
        ASSERT_EQ(client.SyncSendWithDescriptors("read", {{"other", pipeEnds[1]}}, reply),
                  IPCErrorCode::ok);
        ::close(pipeEnds[1]);
        pollfd closed{pipeEnds[0], POLLIN, 0};
        EXPECT_EQ(::poll(&closed, 1, 0), 1) << "round " << round << ": still open in the server";
        ::close(pipeEnds[0]);
    }
    server.Stop();
}

}  // namespace
}  // namespace Norvane::IPC
