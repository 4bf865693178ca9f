#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Norvane::Testing
{

// A TCP relay on 127.0.0.1 in front of one HTTP server that cuts response bodies at given
// offsets: it counts the body bytes that it passes to clients over all connections, and when
// the count reaches the next cut offset it stops there, lets the bytes already sent drain and
// resets both connections (a lost connection, as a client sees one). Serves connections at once,
// as a real server does (a client that keeps one connection open can still open another), each
// on a thread of its own; Stop (or the destructor) joins them all.
//
// Other faults act at the same offsets instead of the reset: a stall (nothing more is sent for
// the stall time, then the reset), a short body (a normal close, before the Content-Length is
// reached), or a flipped byte (the byte at the offset is inverted and the relay goes on).
class CuttingProxy
{
public:
    enum class Fault
    {
        kReset,
        kStall,
        kShortBody,
        kFlip,
    };

    // cuts: body-byte offsets over the whole run, ascending.
    CuttingProxy(std::uint16_t serverPort, std::vector<std::int64_t> cuts,
                 Fault fault = Fault::kReset,
                 std::chrono::milliseconds stall = std::chrono::milliseconds(0));
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    // Limits what the relay passes to clients to bytesPerSecond (0: no limit), as a slow link
    // would; call before Start.
    void SetRate(std::int64_t bytesPerSecond) { mRate = bytesPerSecond; }

    // Listens on a free loopback port and starts relaying; false with a reason in error.
    bool Start(std::string& error);
    void Stop();

    std::uint16_t GetPort() const { return mPort; }
    // Body bytes passed to clients so far, and connections cut.
    std::int64_t GetBodyBytes() const { return mBodyBytes.load(); }
    int GetCuts() const { return mCutsDone.load(); }

private:
    void Serve();
    // Relays one client connection until either side closes or a cut ends it.
    void Relay(int client);
    // Counts the body bytes in [begin, end) of buffer that are about to pass, applies the next
    // fault when they reach its offset (flips the byte, or lowers end and returns true for a
    // cut) and, with a rate limit, returns when the link may carry them.
    bool Account(char* buffer, std::size_t begin, std::size_t& end);

    // Constant after construction.
    const std::uint16_t mServerPort;
    const std::vector<std::int64_t> mCuts;
    const Fault mFault;
    const std::chrono::milliseconds mStall;

    // Set before Start.
    std::int64_t mRate = 0;

    // Set by Start before the thread runs.
    int mListener = -1;
    std::uint16_t mPort = 0;
    std::thread mThread;

    std::atomic<bool> mStopping{false};
    // The body count and the cut index are checked and advanced together, and the link's next
    // free time is shared: connections relay at once.
    std::mutex mAccounting;
    std::chrono::steady_clock::time_point mLinkFree{};
    std::atomic<std::int64_t> mBodyBytes{0};
    std::atomic<int> mCutsDone{0};
};

}  // namespace Norvane::Testing
