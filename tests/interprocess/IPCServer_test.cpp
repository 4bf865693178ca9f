/*
 * Checks what IPCServer, driven through TestServer, does with the socket file at
 * folder/com.Norvane.<name>: the file's mode, its removal on Stop, and how Start treats a path
 * that is already taken. A second server is refused while the first still answers. A socket with
 * no listener is replaced, and any other kind of file makes Start fail without being touched.
 */
#include "interprocess/src/linux/IPCServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "TestServer.h"
#include "interprocess/src/linux/IPCClient_linux.h"

namespace Norvane::IPC
{
namespace
{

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
    // Read and write for owner, group and others, with no execute bits.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    server.Stop();
    // lstat fails once Stop has removed the socket file.
    EXPECT_NE(::lstat(socketPath.c_str(), &info), 0);
}

TEST(IPCServer, AnsweringServerIsKeptAndStaleSocketReplaced)
{
    TempServiceFolder folder;
    TestServer first("TestServer");
    ASSERT_TRUE(first.Start());
    TestServer second("TestServer");
    EXPECT_FALSE(second.Start());

    // A reply shows that the first server is the one answering at the path.
    IPCClient client("updater", "TestServer", 0, true);
    std::string reply;
    ASSERT_EQ(client.SyncSendWithReply("who", reply), IPCErrorCode::ok);
    EXPECT_EQ(first.Requests().size(), 1u);
    first.Stop();

    // A socket whose server is gone, as a crashed server leaves it.
    const std::string socketPath = folder.Path() + "/com.Norvane.TestServer";
    // Binding a socket and then closing it leaves a socket file with no listener behind it.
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
    // Start fails on a regular file instead of removing it.
    EXPECT_FALSE(server.Start());
    std::ifstream kept(socketPath);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "precious");
}

}  // namespace
}  // namespace Norvane::IPC
