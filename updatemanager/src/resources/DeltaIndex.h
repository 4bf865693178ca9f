#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Norvane::UpdateManager
{

// The index of an installer image for delta updates: the image's size, MD5 and SHA-256, and the
// chunks that make it, in order. It lives beside the image on the server as "<image>.delta",
// signed by the maker ("<image>.delta.sig", the raw Ed25519 signature of the index's bytes), and
// every chunk is a static file "chunks/<sha256>" beside it: the chunk's bytes compressed with
// zstd, or the bytes themselves when compression would not make them smaller (a stored length
// equal to the length). Text, one record per line:
//
//   norvane-delta 1
//   size <bytes> md5 <32 hex> sha256 <64 hex>
//   <sha256 of the chunk, 64 hex> <length> <stored length>     (one line per chunk)
//
// Numbers are decimal without sign or leading zero, hexadecimal digits lower case, fields
// separated by one space, every line ends with a line feed. Parse accepts nothing else.
class DeltaIndex
{
public:
    static constexpr const char* kSuffix = ".delta";
    static constexpr const char* kChunkFolder = "chunks/";
    // Bounds that a parsed index keeps: no chunk longer than the maker's tool cuts, no stored
    // form longer than its chunk, and no more chunks than a 64 GiB image of
    // the smallest chunks.
    static constexpr std::size_t kMaxChunkLength = 256 * 1024;
    static constexpr std::size_t kMaxChunks = 4 * 1024 * 1024;
    // Largest index text the updater fetches.
    static constexpr std::size_t kMaxTextSize = 128 * 1024 * 1024;

    struct Chunk
    {
        std::string mHash;
        std::uint32_t mLength = 0;
        std::uint32_t mStoredLength = 0;
        std::int64_t mOffset = 0;
    };

    // False with the reason when text is not an index as described above, when the chunks'
    // lengths do not add up to the size, or when a chunk breaks the bounds.
    bool Parse(const std::string& text, std::string& reason);
    std::string Serialize() const;

    std::int64_t mSize = 0;
    std::string mMD5;
    std::string mSHA256;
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
