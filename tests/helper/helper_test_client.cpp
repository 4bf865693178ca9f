// helper_test_client <service folder> <uid or -1> <request> [reply time limit in ms]
// Becomes the given user (when it is not -1), sends the request to the privileged helper service
// (a "run" request with its package, the last word, as an open descriptor)
// in the folder and prints "REPLY:" followed by the reply. Exit status 0 when the link worked.
// The reply is waited for 5 s unless a time limit is given.
// The request "bless" instead blesses the helper into "<service folder>/libexec" and prints
// "BLESSED:" followed by 1 or 0; "bless <pkexec> <deadline in ms>" does so with that pkexec
// program and deadline, and prints the blessing's error lines.
//
// helper_test_client <service folder> -1 exec-after-connect <program> <request>
// Connects and asks "version" (so that the helper has accepted the connection), then forks: the
// parent replaces itself with the program (run with the argument "2"), and the child, once its
// parent runs that program, sends the request over the same connection and prints "REPLY:"
// followed by the reply.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "basictools/logger/CLog.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/IPCFrame.h"
#include "interprocess/src/linux/IPCClient_linux.h"
#include "interprocess/src/linux/IPCServicePath.h"
#include "tests/helper/HelperProcess.h"

namespace
{

using Norvane::IPC::IPCFrame;

bool WriteAll(int socket, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();)
    {
        const ssize_t put = ::write(socket, bytes.data() + done, bytes.size() - done);
        if (put <= 0)
        {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool ReadAll(int socket, char* bytes, std::size_t size)
{
    for (std::size_t done = 0; done < size;)
    {
        const ssize_t got = ::read(socket, bytes + done, size - done);
        if (got <= 0)
        {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Sends a request over a raw connection (no thread of its own, so that the process can fork)
// and reads the reply; the socket's receive timeout bounds the wait.
std::string Ask(int socket, std::uint64_t id, const std::string& request)
{
    Norvane::IPC::IPCDictionary dictionary;
    dictionary.SetString(Norvane::IPC::kPropertySource, "helper_test_client");
    dictionary.SetData(Norvane::IPC::kPropertyMessage, request);
    unsigned char header[IPCFrame::kHeaderSize];
    if (!WriteAll(socket, IPCFrame::Encode(id, IPCFrame::kExpectsReply, dictionary)) ||
        !ReadAll(socket, reinterpret_cast<char*>(header), sizeof(header)))
    {
        return "(no reply)";
    }
    const std::uint32_t size = IPCFrame::BodySize(header);
    std::string body(size > IPCFrame::kMaxBodySize ? 0 : size, '\0');
    IPCFrame frame;
    if (size > IPCFrame::kMaxBodySize || !ReadAll(socket, &body[0], body.size()) ||
        !IPCFrame::Decode(body, frame))
    {
        return "(malformed reply)";
    }
    const std::string* reply = frame.mDictionary.GetData(Norvane::IPC::kPropertyMessage);
    return reply ? *reply : "(empty reply)";
}

int ExecAfterConnect(const std::string& program, const std::string& request)
{
    const std::string path =
        Norvane::IPC::ServicePath::SocketPath("com.Norvane.UpdaterHelper", true);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    timeval timeout{10, 0};
    if (socket < 0 ||
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        std::perror("helper_test_client: connect");
        return 1;
    }
    std::printf("FIRST:%s\n", Ask(socket, 1, "version").c_str());
    std::fflush(stdout);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
    {
        std::perror("helper_test_client: fork");
        return 1;
    }
    if (child > 0)
    {
        char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("2"),
                                   nullptr};
        ::execv(program.c_str(), arguments);
        std::perror("helper_test_client: exec");
        return 1;
    }
    for (int i = 0; i < 500 && Norvane::IPC::HelperBlessing::ExecutableOf(parent) != program; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("REPLY:%s\n", Ask(socket, 2, request).c_str());
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[3]) == "exec-after-connect")
    {
        Norvane::IPC::ServicePath::SetFolderOverride(argv[1]);
        return ExecAfterConnect(argv[4], argv[5]);
    }
    const bool withPkexec = argc == 6 && std::string(argv[3]) == "bless";
    const long replyLimitMs = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 5000;
    if ((argc != 4 && argc != 5 && !withPkexec) || replyLimitMs <= 0)
    {
        std::fputs("usage: helper_test_client <service folder> <uid or -1> <request> [ms]\n",
                   stderr);
        return 2;
    }
    const long uid = std::strtol(argv[2], nullptr, 10);
    if (uid >= 0 &&
        (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0))
    {
        std::perror("helper_test_client: cannot change user");
        return 2;
    }
    Norvane::IPC::ServicePath::SetFolderOverride(argv[1]);
    if (std::string(argv[3]) == "bless")
    {
        Norvane::IPC::HelperBlessing::Settings settings;
        settings.mInstallFolder = std::string(argv[1]) + "/libexec";
        settings.mSourceHelper = UPDATER_HELPER_PATH;
        settings.mLogFile = std::string(argv[1]) + "/helper.log";
        if (withPkexec)
        {
            settings.mPkexec = argv[4];
            settings.mTimeLimit = std::chrono::milliseconds(std::strtol(argv[5], nullptr, 10));
            CSingleton<CLog>::getInstance()->SetLevel("install", ELogLevel::kError);
        }
        const bool blessed =
            Norvane::IPC::HelperBlessing::BlessHelper("com.Norvane.UpdaterHelper", settings);
        // The log's last lines are written before the answer.
        CSingleton<CLog>::destroyInstance();
        std::printf("BLESSED:%d\n", blessed ? 1 : 0);
        return 0;
    }
    std::string reply;
    int status = 1;
    {
        // The package goes with the request as the updater sends it, opened as this user.
        const Norvane::Testing::SentPackage sent(Norvane::Testing::SentPackage::PackageOf(argv[3]));
        Norvane::IPC::IPCClient client("updater", "UpdaterHelper",
                                       static_cast<std::uint32_t>(replyLimitMs), true);
        status = client.SyncSendWithDescriptors(argv[3], sent.Descriptors(), reply) ? 1 : 0;
    }
    std::printf("REPLY:%s\n", reply.c_str());
    return status;
}
