/*
 * Reads and writes the delta index: a magic line followed by one zstd frame. The frame's body
 * holds the image's size, MD5 and chunk count, then three columns giving each chunk's SHA-256,
 * length and the bytes its compression saved. Parse bounds everything by a caller-given image size
 * before decompressing. It then derives each chunk's offset as the running sum of lengths, and
 * that sum must end exactly at the image size. Store and Unstore pack one chunk either compressed
 * or raw, and the stored length tells the two forms apart.
 */
#include "DeltaIndex.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "DeltaChunker.h"
#include "basictools/stlutils.h"

namespace Norvane::UpdateManager
{

namespace
{

// The magic line carries the format version; kMagicSize leaves out the trailing NUL, so only the
// visible bytes are compared.
constexpr const char kMagic[] = "norvane-delta 2\n";
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
// Size, MD5 and count before the columns; the bytes of one chunk in them.
constexpr std::size_t kFixedSize = 8 + 16 + 4;
// Per chunk: a 32-byte SHA-256, a 4-byte length and a 4-byte saving. For example, 1000 chunks make
// a body of 28 + 40000 = 40028 bytes.
constexpr std::size_t kChunkSize = 32 + 4 + 4;
// Deterministic: the maker's tool writes the same index for the same image.
constexpr int kLevel = 19;

// Ensures every chunk the chunker cuts, except perhaps the last, passes Parse's length checks.
static_assert(DeltaChunker::kMinSize >= DeltaIndex::kMinChunkLength &&
                  DeltaChunker::kMaxSize <= DeltaIndex::kMaxChunkLength,
              "the tool cuts chunks that the index cannot hold");

// Little-endian: the last byte is shifted in first, so bytes 01 02 read as 0x0201.
std::uint64_t ReadLittle(const unsigned char* data, std::size_t bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i > 0; --i)
    {
        value = (value << 8) | data[i - 1];
    }
    return value;
}

// Appends the low bytes of value, lowest first; bytes above the count are dropped.
void AppendLittle(std::string& out, std::uint64_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
    {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

std::size_t DeltaIndex::MaxBodySize(std::int64_t maxImageSize)
{
    // A negative bound counts as 0, which still leaves room for one chunk.
    const std::uint64_t image = maxImageSize > 0 ? static_cast<std::uint64_t>(maxImageSize) : 0;
    // One chunk per kMinChunkLength bytes, plus one for a short last chunk, capped at kMaxChunks.
    // For example, an image of 3 × kMinChunkLength bytes allows 4 chunks.
    const std::uint64_t chunks = std::min<std::uint64_t>(kMaxChunks, image / kMinChunkLength + 1);
    return kFixedSize + kChunkSize * static_cast<std::size_t>(chunks);
}

std::size_t DeltaIndex::MaxIndexSize(std::int64_t maxImageSize)
{
    // The worst case for a fetched index: the magic line plus zstd's bound for compressing the
    // largest body.
    return kMagicSize + ZSTD_compressBound(MaxBodySize(maxImageSize));
}

bool DeltaIndex::Parse(const std::string& bytes, std::int64_t maxImageSize, std::string& reason)
{
    // The fields are cleared first, so a failed parse never leaves chunks from an earlier one.
    mSize = 0;
    mMD5.clear();
    mChunks.clear();
    // compare is limited to the string's own length, so bytes shorter than the magic fail here,
    // before frameSize is computed.
    if (bytes.compare(0, kMagicSize, kMagic) != 0)
    {
        reason = "not a delta index of version 2";
        return false;
    }
    const char* frame = bytes.data() + kMagicSize;
    const std::size_t frameSize = bytes.size() - kMagicSize;
    // Everything about the frame is checked before a byte is decompressed: one frame, nothing
    // after it, and a declared size within the bound.
    const unsigned long long declared = ZSTD_getFrameContentSize(frame, frameSize);
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN)
    {
        reason = "no compressed frame of a declared size";
        return false;
    }
    const std::size_t maxBody = MaxBodySize(maxImageSize);
    // The declared size must hold at least the fixed header and no more than the image bound
    // allows.
    if (declared < kFixedSize || declared > maxBody)
    {
        reason = "a frame of " + std::to_string(declared) + " bytes, outside " +
                 std::to_string(kFixedSize) + " to " + std::to_string(maxBody);
        return false;
    }
    const std::size_t compressed = ZSTD_findFrameCompressedSize(frame, frameSize);
    if (ZSTD_isError(compressed) || compressed != frameSize)
    {
        reason = "not exactly one compressed frame";
        return false;
    }
    // Decompressed in one call into a buffer of the declared size: zstd allocates no window of
    // its own and stops at the buffer's end, in time linear in the bytes.
    std::string body(static_cast<std::size_t>(declared), '\0');
    const std::size_t written = ZSTD_decompress(body.data(), body.size(), frame, frameSize);
    if (ZSTD_isError(written) || written != body.size())
    {
        reason = "a compressed frame that cannot be read";
        return false;
    }

    const auto* data = reinterpret_cast<const unsigned char*>(body.data());
    // Fixed header layout: the size at 0, the MD5 from 8 to 24, the count at 24.
    const std::uint64_t size = ReadLittle(data, 8);
    const std::uint64_t count = ReadLittle(data + 24, 4);
    if (size > static_cast<std::uint64_t>(std::max<std::int64_t>(maxImageSize, 0)))
    {
        reason = "an image of " + std::to_string(size) + " bytes, over the bound";
        return false;
    }
    // The count is tested before the product is formed. The body must then be exactly the header
    // plus 40 bytes per chunk; for example, a count of 3 needs 148 bytes.
    if (count > kMaxChunks || body.size() != kFixedSize + kChunkSize * count)
    {
        reason = std::to_string(count) + " chunks in " + std::to_string(body.size()) +
                 " bytes: not an index";
        return false;
    }
    mSize = static_cast<std::int64_t>(size);
    mMD5 = stlutils::ToHex(data + 8, 16);
    // Columns follow the header: all the hashes, then all the lengths, then all the savings, each
    // indexed by chunk number.
    const unsigned char* hashes = data + kFixedSize;
    const unsigned char* lengths = hashes + 32 * count;
    const unsigned char* savings = lengths + 4 * count;
    mChunks.resize(static_cast<std::size_t>(count));
    std::int64_t total = 0;
    for (std::size_t i = 0; i < mChunks.size(); ++i)
    {
        Chunk& chunk = mChunks[i];
        const std::uint64_t length = ReadLittle(lengths + 4 * i, 4);
        const std::uint64_t saved = ReadLittle(savings + 4 * i, 4);
        const bool last = i + 1 == mChunks.size();
        // Each length runs from 1 to kMaxChunkLength, and all but the last are at least
        // kMinChunkLength; saved stays below length, so a stored chunk keeps at least one byte.
        if (length == 0 || length > kMaxChunkLength || (!last && length < kMinChunkLength) ||
            saved >= length)
        {
            reason = "chunk " + std::to_string(i) + ": a length of " + std::to_string(length) +
                     " stored " + std::to_string(saved) + " bytes shorter (1 to " +
                     std::to_string(kMaxChunkLength) + ", all but the last at least " +
                     std::to_string(kMinChunkLength) + ")";
            mChunks.clear();
            return false;
        }
        // Checked before adding, so total never passes mSize. For example, mSize 100, total 90 and
        // length 20 is refused.
        if (mSize - total < static_cast<std::int64_t>(length))
        {
            reason = "the chunks pass the image's size";
            mChunks.clear();
            return false;
        }
        chunk.mHash = stlutils::ToHex(hashes + 32 * i, 32);
        chunk.mLength = static_cast<std::uint32_t>(length);
        chunk.mStoredLength = static_cast<std::uint32_t>(length - saved);
        // Offsets are not stored: each chunk starts where the previous one ended.
        chunk.mOffset = total;
        total += static_cast<std::int64_t>(length);
    }
    if (total != mSize)
    {
        reason = "the chunks make " + std::to_string(total) + " bytes, the image has " +
                 std::to_string(mSize);
        mChunks.clear();
        return false;
    }
    return true;
}

std::string DeltaIndex::Serialize() const
{
    std::string body;
    body.reserve(kFixedSize + kChunkSize * mChunks.size());
    AppendLittle(body, static_cast<std::uint64_t>(mSize), 8);
    std::string md5;
    // Text that is not valid hex is written as zero bytes of the same width, so the layout stays
    // fixed.
    if (!stlutils::FromHex(mMD5, 16, md5))
    {
        md5.assign(16, '\0');
    }
    body += md5;
    AppendLittle(body, mChunks.size(), 4);
    for (const Chunk& chunk : mChunks)
    {
        std::string hash;
        if (!stlutils::FromHex(chunk.mHash, 32, hash))
        {
            hash.assign(32, '\0');
        }
        body += hash;
    }
    // Lengths and savings go in separate passes to match the column order that Parse reads.
    for (const Chunk& chunk : mChunks)
    {
        AppendLittle(body, chunk.mLength, 4);
    }
    for (const Chunk& chunk : mChunks)
    {
        // The saving is written rather than the stored length, matching Parse's saved < length
        // rule.
        AppendLittle(body, chunk.mLength - chunk.mStoredLength, 4);
    }
    std::string bytes(kMagic);
    const std::size_t start = bytes.size();
    bytes.resize(start + ZSTD_compressBound(body.size()));
    const std::size_t written =
        ZSTD_compress(bytes.data() + start, bytes.size() - start, body.data(), body.size(), kLevel);
    // On a compression error only the magic line remains, and Parse refuses that.
    bytes.resize(ZSTD_isError(written) ? start : start + written);
    return bytes;
}

std::string DeltaIndex::SHA256(const unsigned char* data, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // On an OpenSSL failure the result is empty, which matches no 64-character chunk hash.
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1)
    {
        return std::string();
    }
    return stlutils::ToHex(digest, length);
}

std::string DeltaIndex::Store(const unsigned char* data, std::size_t size, int level)
{
    std::string stored(ZSTD_compressBound(size), '\0');
    const std::size_t written = ZSTD_compress(stored.data(), stored.size(), data, size, level);
    // The compressed form is kept only when strictly shorter than the data, so a stored length
    // equal to the chunk's means raw bytes and a shorter one means a zstd frame.
    if (ZSTD_isError(written) || written >= size)
    {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    stored.resize(written);
    return stored;
}

bool DeltaIndex::Unstore(const std::string& stored, std::size_t length, std::string& data)
{
    // Equal length: the chunk was stored raw.
    if (stored.size() == length)
    {
        data = stored;
        return true;
    }
    // A stored form longer than the chunk matches neither form.
    if (stored.size() > length)
    {
        return false;
    }
    data.assign(length, '\0');
    // A frame that decompresses to more or fewer bytes than the index says is refused.
    const std::size_t written = ZSTD_decompress(data.data(), length, stored.data(), stored.size());
    return !ZSTD_isError(written) && written == length;
}

}  // namespace Norvane::UpdateManager
