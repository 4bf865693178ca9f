#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Norvane::UpdateManager
{

// Content-defined cutting of a byte stream into chunks. A cut depends only on the bytes just
// before it (a gear rolling hash), so an insertion or a removal moves the cuts near it and no
// others: two images that share most of their content share most of their chunks. The maker's
// tool and the updater cut with the same constants; changing any of them changes every index.
//
// Chunks are at least kMinSize and at most kMaxSize bytes (the last may be shorter), about
// kAverageSize on average. Not thread-safe; one per stream.
class DeltaChunker
{
public:
    static constexpr std::size_t kMinSize = 16 * 1024;
    static constexpr std::size_t kAverageSize = 64 * 1024;
    static constexpr std::size_t kMaxSize = 256 * 1024;

    // One chunk: its offset in the stream, its bytes (valid during the call only) and length.
    using Sink =
        std::function<bool(std::int64_t offset, const unsigned char* data, std::size_t length)>;

    // The length of the first chunk of the size bytes at data: a cut point, or size when the
    // bytes end before one (size <= kMaxSize gives size; more gives at most kMaxSize).
    static std::size_t FindCut(const unsigned char* data, std::size_t size);

    // Cuts the whole file into chunks and hands each to sink in order, reading through a
    // buffer of a few kMaxSize (the file is never held whole). False when the file cannot be
    // read (the reason in error) or when sink returned false.
    static bool CutFile(const std::string& file, const Sink& sink, std::string& error);
};

}  // namespace Norvane::UpdateManager
