// Parses a delta index (magic line, then one zstd frame) within the bound of a 1 GiB image. The
// first byte chooses what the rest is: an index as served (even), or the content of its frame
// (odd), which the target compresses so that mutations reach the fields and not only the frame.
// An accepted index reads back the same from what Serialize writes of it, its chunks lie end to
// end from offset 0 to the image's size, and none breaks the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <zstd.h>

#include "updatemanager/src/resources/DeltaIndex.h"

namespace
{

using Norvane::UpdateManager::DeltaIndex;

constexpr std::int64_t kBound = std::int64_t{1} << 30;

bool Same(const DeltaIndex& a, const DeltaIndex& b)
{
    if (a.mSize != b.mSize || a.mMD5 != b.mMD5 || a.mChunks.size() != b.mChunks.size())
    {
        return false;
    }
    for (std::size_t i = 0; i < a.mChunks.size(); ++i)
    {
        const DeltaIndex::Chunk& x = a.mChunks[i];
        const DeltaIndex::Chunk& y = b.mChunks[i];
        if (x.mHash != y.mHash || x.mLength != y.mLength || x.mStoredLength != y.mStoredLength ||
            x.mOffset != y.mOffset)
        {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) != 0)
    {
        std::string frame(ZSTD_compressBound(bytes.size()), '\0');
        const std::size_t written =
            ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 1);
        if (ZSTD_isError(written))
        {
            std::abort();
        }
        frame.resize(written);
        bytes = "norvane-delta 2\n" + frame;
    }
    DeltaIndex index;
    std::string reason;
    if (!index.Parse(bytes, kBound, reason))
    {
        if (!index.mChunks.empty() || reason.empty())
        {
            std::abort();
        }
        return 0;
    }
    DeltaIndex again;
    if (!again.Parse(index.Serialize(), kBound, reason) || !Same(index, again))
    {
        std::abort();
    }
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < index.mChunks.size(); ++i)
    {
        const DeltaIndex::Chunk& chunk = index.mChunks[i];
        const bool last = i + 1 == index.mChunks.size();
        if (chunk.mOffset != offset || chunk.mLength == 0 ||
            chunk.mLength > DeltaIndex::kMaxChunkLength ||
            (!last && chunk.mLength < DeltaIndex::kMinChunkLength) || chunk.mStoredLength == 0 ||
            chunk.mStoredLength > chunk.mLength || chunk.mHash.size() != 64)
        {
            std::abort();
        }
        offset += chunk.mLength;
    }
    if (offset != index.mSize || index.mSize > kBound || index.mMD5.size() != 32)
    {
        std::abort();
    }
    return 0;
}
