#include "CuttingProxy.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Norvane::Testing
{

namespace
{

constexpr int kPollMilliseconds = 100;
// Longest wait for a client's request or the server's next bytes.
constexpr std::chrono::seconds kIdleDeadline{30};

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Writes all of data; false when the peer has gone.
bool SendAll(int socket, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
        {
            continue;
        }
        if (sent <= 0)
        {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Waits (up to a second) until the kernel has handed every byte written to socket to its
// peer, so that a reset afterwards loses none of them; then closes it with a reset.
void DrainAndReset(int socket)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int unsent = 0;
    while (::ioctl(socket, SIOCOUTQ, &unsent) == 0 && unsent > 0 &&
           std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(socket);
}

}  // namespace

CuttingProxy::CuttingProxy(std::uint16_t serverPort, std::vector<std::int64_t> cuts, Fault fault,
                           std::chrono::milliseconds stall)
    : mServerPort(serverPort), mCuts(std::move(cuts)), mFault(fault), mStall(stall)
{
}

CuttingProxy::~CuttingProxy()
{
    Stop();
}

bool CuttingProxy::Start(std::string& error)
{
    mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    if (mListener < 0 ||
        ::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(mListener, 8) != 0 ||
        ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        error = std::string("cutting proxy: ") + std::strerror(errno);
        if (mListener >= 0)
        {
            ::close(mListener);
            mListener = -1;
        }
        return false;
    }
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] { Serve(); });
    return true;
}

void CuttingProxy::Stop()
{
    mStopping = true;
    if (mThread.joinable())
    {
        mThread.join();
    }
    if (mListener >= 0)
    {
        ::close(mListener);
        mListener = -1;
    }
}

void CuttingProxy::Serve()
{
    std::vector<std::thread> relays;
    while (!mStopping)
    {
        pollfd waiting{mListener, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMilliseconds) <= 0)
        {
            continue;
        }
        const int client = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
        {
            relays.emplace_back([this, client] { Relay(client); });
        }
    }
    // Each relay sees mStopping within one poll period.
    for (std::thread& relay : relays)
    {
        relay.join();
    }
}

bool CuttingProxy::Account(char* buffer, std::size_t begin, std::size_t& end)
{
    std::chrono::steady_clock::time_point sendAt;
    bool cut = false;
    {
        const std::lock_guard<std::mutex> lock(mAccounting);
        const int next = mCutsDone.load();
        const std::int64_t bodyBytes = mBodyBytes.load();
        const bool faultDue = next < static_cast<int>(mCuts.size()) &&
                              bodyBytes + static_cast<std::int64_t>(end - begin) >= mCuts[next];
        if (mFault == Fault::kFlip && faultDue &&
            bodyBytes + static_cast<std::int64_t>(end - begin) > mCuts[next])
        {
            buffer[begin + static_cast<std::size_t>(std::max<std::int64_t>(
                               0, mCuts[next] - bodyBytes))] ^= static_cast<char>(0xFF);
            ++mCutsDone;
        }
        else if (mFault != Fault::kFlip && faultDue)
        {
            end = begin +
                  static_cast<std::size_t>(std::max<std::int64_t>(0, mCuts[next] - bodyBytes));
            // Counted now, so that no other connection passes the same offset.
            ++mCutsDone;
            cut = true;
        }
        mBodyBytes += static_cast<std::int64_t>(end - begin);
        if (mRate > 0)
        {
            // A limited rate passes small pieces, each when the link would have carried the
            // previous ones; idle time earns no credit.
            mLinkFree = std::max(mLinkFree, std::chrono::steady_clock::now()) +
                        std::chrono::microseconds(static_cast<std::int64_t>(end) * 1000000 / mRate);
            sendAt = mLinkFree;
        }
    }
    if (mRate > 0)
    {
        std::this_thread::sleep_until(sendAt);
    }
    return cut;
}

void CuttingProxy::Relay(int client)
{
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(mServerPort);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        if (server >= 0)
        {
            ::close(server);
        }
        ::close(client);
        return;
    }
    // Bytes go on as soon as they come, as over a link: with Nagle's algorithm the last piece of
    // a response would wait for the client's delayed acknowledgement of the one before (40 ms
    // a response here), which no link adds.
    const int noDelay = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    // A limited rate passes small pieces.
    std::vector<char> buffer(mRate > 0 ? 16 * 1024 : 256 * 1024);
    // The header of the current response, until its blank line has been seen.
    std::string header;
    bool inBody = false;
    auto lastActivity = std::chrono::steady_clock::now();
    bool cut = false;
    while (!mStopping && !cut)
    {
        pollfd sockets[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        const int ready = ::poll(sockets, 2, kPollMilliseconds);
        if (ready == 0)
        {
            if (std::chrono::steady_clock::now() - lastActivity > kIdleDeadline)
            {
                break;
            }
            continue;
        }
        if (ready < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            break;
        }
        lastActivity = std::chrono::steady_clock::now();
        if (sockets[0].revents != 0)
        {
            const ssize_t count = ::recv(client, buffer.data(), buffer.size(), 0);
            if (count <= 0 || !SendAll(server, buffer.data(), static_cast<std::size_t>(count)))
            {
                break;
            }
            // A new request: its response starts with a header again.
            inBody = false;
            header.clear();
        }
        if (sockets[1].revents == 0)
        {
            continue;
        }
        const ssize_t count = ::recv(server, buffer.data(), buffer.size(), 0);
        if (count <= 0)
        {
            break;
        }
        std::size_t begin = 0;
        if (!inBody)
        {
            // The header passes uncounted; the body starts after its blank line.
            const std::size_t before = header.size();
            header.append(buffer.data(), static_cast<std::size_t>(count));
            const std::size_t end = header.find("\r\n\r\n");
            if (end == std::string::npos)
            {
                if (!SendAll(client, buffer.data(), static_cast<std::size_t>(count)))
                {
                    break;
                }
                continue;
            }
            begin = end + 4 - before;
            inBody = true;
        }
        std::size_t end = static_cast<std::size_t>(count);
        cut = Account(buffer.data(), begin, end);
        if (!SendAll(client, buffer.data(), end))
        {
            break;
        }
    }
    if (cut)
    {
        if (mFault == Fault::kStall)
        {
            const auto until = std::chrono::steady_clock::now() + mStall;
            while (!mStopping && std::chrono::steady_clock::now() < until)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
            }
        }
        if (mFault == Fault::kShortBody)
        {
            ::close(client);
        }
        else
        {
            DrainAndReset(client);
        }
    }
    else
    {
        ::close(client);
    }
    ::close(server);
}

}  // namespace Norvane::Testing
