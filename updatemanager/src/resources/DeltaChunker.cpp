#include "DeltaChunker.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace Norvane::UpdateManager
{

namespace
{

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): part of the chunk format.
std::array<std::uint64_t, 256> MakeGear()
{
    std::array<std::uint64_t, 256> gear{};
    std::uint64_t state = 0x6e6f7276616e6531ULL;
    for (auto& word : gear)
    {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
    return gear;
}

const std::array<std::uint64_t, 256> kGear = MakeGear();

// Normalised cutting: a mask with more bits before the average size makes cuts rarer there,
// one with fewer bits after makes them likelier, so the lengths gather around the average.
// The high bits of the hash are used: they depend on the last 64 bytes.
constexpr std::uint64_t kMaskHard = 0xFFFF800000000000ULL;  // 17 bits
constexpr std::uint64_t kMaskEasy = 0xFFF8000000000000ULL;  // 13 bits

}  // namespace

std::size_t DeltaChunker::FindCut(const unsigned char* data, std::size_t size)
{
    if (size <= kMinSize)
    {
        return size;
    }
    const std::size_t end = size < kMaxSize ? size : kMaxSize;
    const std::size_t middle = end < kAverageSize ? end : kAverageSize;
    std::uint64_t hash = 0;
    std::size_t i = kMinSize;
    for (; i < middle; ++i)
    {
        hash = (hash << 1) + kGear[data[i]];
        if ((hash & kMaskHard) == 0)
        {
            return i + 1;
        }
    }
    for (; i < end; ++i)
    {
        hash = (hash << 1) + kGear[data[i]];
        if ((hash & kMaskEasy) == 0)
        {
            return i + 1;
        }
    }
    return end;
}

bool DeltaChunker::CutFile(const std::string& file, const Sink& sink, std::string& error)
{
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
    {
        error = "cannot open " + file + ": " + std::strerror(errno);
        return false;
    }
    constexpr std::size_t kBufferSize = 4 * kMaxSize;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]);
    std::size_t begin = 0;
    std::size_t filled = 0;
    std::int64_t offset = 0;
    bool ended = false;
    bool result = true;
    while (result)
    {
        // Keep at least kMaxSize bytes ahead of a cut unless the file has ended.
        if (!ended && filled - begin < kMaxSize)
        {
            std::memmove(buffer.get(), buffer.get() + begin, filled - begin);
            filled -= begin;
            begin = 0;
            while (!ended && filled < kBufferSize)
            {
                const ssize_t got = ::read(descriptor, buffer.get() + filled, kBufferSize - filled);
                if (got < 0 && errno == EINTR)
                {
                    continue;
                }
                if (got < 0)
                {
                    error = "cannot read " + file + ": " + std::strerror(errno);
                    result = false;
                    break;
                }
                ended = got == 0;
                filled += static_cast<std::size_t>(got);
            }
            if (!result)
            {
                break;
            }
        }
        if (begin == filled)
        {
            break;
        }
        const std::size_t length = FindCut(buffer.get() + begin, filled - begin);
        if (!sink(offset, buffer.get() + begin, length))
        {
            error = "stopped";
            result = false;
            break;
        }
        begin += length;
        offset += static_cast<std::int64_t>(length);
    }
    ::close(descriptor);
    return result;
}

}  // namespace Norvane::UpdateManager
