#pragma once

#include <sys/socket.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IPCServer.h"
#include "interprocess/src/IPCFrame.h"

namespace Norvane::Helper
{

// One client's connection: reads its requests (each whole before a deadline, descriptors
// included), hands them to the server's handler and writes the replies. Lives on the server's
// thread only, kept alive by the asynchronous operations that it has started.
class IPCServer::Session : public std::enable_shared_from_this<Session>
{
public:
    Session(IPCServer& server, boost::asio::local::stream_protocol::socket socket,
            const Peer& peer);

    ~Session();

    // Waits for the next request, which must arrive whole before the deadline.
    void ReadRequest();

    void Close();

private:
    // Closes the connection once the limit has passed, unless the deadline is armed again or
    // cancelled before. The generation tells a wait that expired just as it was cancelled.
    void ArmDeadline(const char* reason);

    void CancelDeadline();

    // Receives up to size bytes into data as they arrive, with the descriptors that come with
    // them; then calls done(read), or closes the connection when it ended or broke the rules.
    template <typename Done>
    void ReceiveSome(char* data, std::size_t size, Done done);

    // Takes the descriptors of a received message; false when they were more than a request
    // may carry (the kernel closes those that did not fit) or came as something else.
    bool KeepDescriptors(msghdr& message);

    void CloseReceived();

    void ReadHeader();

    void StartBody();

    // Reads the body piece by piece, so that memory follows what has arrived.
    void ReadBody();

    void Handle();

    IPCServer& mServer;
    boost::asio::local::stream_protocol::socket mSocket;
    const Peer mPeer;
    boost::asio::steady_timer mDeadline;
    std::uint64_t mDeadlineGeneration = 0;
    std::array<unsigned char, IPC::IPCFrame::kHeaderSize> mHeader{};
    std::size_t mHeaderSize = 0;
    std::size_t mBodySize = 0;
    // Descriptors received with the request being read.
    std::vector<int> mReceived;
    std::string mBody;
    std::array<char, 16 * 1024> mChunk{};
};

}  // namespace Norvane::Helper
