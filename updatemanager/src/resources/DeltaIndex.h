#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Norvane::UpdateManager
{

// The index of an installer image for delta updates: the image's size and MD5, and the chunks
// that make it, in order, each named by its SHA-256. It lives beside the image on the server as
// "<image>.delta", signed by the maker ("<image>.delta.sig", the raw Ed25519 signature of the
// index's bytes exactly as served), and every chunk is a static file "chunks/<sha256>" beside
// it: the chunk's bytes compressed with zstd, or the bytes themselves when compression would not
// make them smaller (a stored length equal to the length).
//
// The bytes: the line "norvane-delta 2\n", then one zstd frame that declares its content size
// and is followed by nothing. The frame holds, little-endian:
//
//   u64 image size, 16 bytes MD5, u32 chunk count n,
//   n × 32 bytes  the chunks' SHA-256, in order,
//   n × u32       their lengths,
//   n × u32       length minus stored length (0 for a chunk stored as it is).
//
// Columns rather than records, so that the lengths compress apart from the hashes. Every chunk
// is 1 to kMaxChunkLength bytes, all but the last at least kMinChunkLength, and their lengths add
// up to the image's size. Parse accepts nothing else.
class DeltaIndex
{
public:
    static constexpr const char* kSuffix = ".delta";
    static constexpr const char* kChunkFolder = "chunks/";
    // Bounds that a parsed index keeps: no chunk longer than the maker's tool cuts, none but the
    // last shorter than a quarter of its shortest cut, no stored form longer than its chunk, and
    // no more chunks than a 64 GiB image of the tool's shortest cuts.
    static constexpr std::size_t kMaxChunkLength = 256 * 1024;
    static constexpr std::size_t kMinChunkLength = 4 * 1024;
    static constexpr std::size_t kMaxChunks = 4 * 1024 * 1024;

    struct Chunk
    {
        // Lower-case hexadecimal, as in the chunk's file name.
        std::string mHash;
        std::uint32_t mLength = 0;
        std::uint32_t mStoredLength = 0;
        std::int64_t mOffset = 0;
    };

    // The largest index, as served, of an image of at most maxImageSize bytes, and the largest
    // frame content it may declare: what the updater agrees to fetch and to decompress.
    static std::size_t MaxBodySize(std::int64_t maxImageSize);
    static std::size_t MaxIndexSize(std::int64_t maxImageSize);

    // False with the reason when bytes are not an index as described above of an image of at
    // most maxImageSize bytes. The frame's declared size is checked against that bound before
    // anything is decompressed, so memory and time stay in proportion to the image.
    bool Parse(const std::string& bytes, std::int64_t maxImageSize, std::string& reason);
    // The index's bytes (the same fields always give the same bytes).
    std::string Serialize() const;

    std::int64_t mSize = 0;
    // Lower-case hexadecimal.
    std::string mMD5;
    std::vector<Chunk> mChunks;

    // Lower-case hexadecimal SHA-256 of the bytes.
    static std::string SHA256(const unsigned char* data, std::size_t size);
    // The stored form of a chunk (zstd at the level, or the bytes themselves when that is not
    // smaller).
    static std::string Store(const unsigned char* data, std::size_t size, int level);
    // The bytes of a stored chunk of the given lengths; false when stored is not such a chunk.
    static bool Unstore(const std::string& stored, std::size_t length, std::string& data);
};

}  // namespace Norvane::UpdateManager
