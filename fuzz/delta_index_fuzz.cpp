// Parses a delta index. An accepted index is a fixed point of serializing and parsing again,
// its chunks lie end to end from offset 0 to the image's size, and none breaks the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updatemanager/src/resources/DeltaIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Norvane::UpdateManager::DeltaIndex;
    const std::string text(reinterpret_cast<const char*>(data), size);
    DeltaIndex index;
    std::string reason;
    if (!index.Parse(text, reason))
    {
        return 0;
    }
    if (index.Serialize() != text)
    {
        std::abort();
    }
    std::int64_t offset = 0;
    for (const DeltaIndex::Chunk& chunk : index.mChunks)
    {
        if (chunk.mOffset != offset || chunk.mLength == 0 ||
            chunk.mLength > DeltaIndex::kMaxChunkLength || chunk.mStoredLength == 0 ||
            chunk.mStoredLength > chunk.mLength || chunk.mHash.size() != 64)
        {
            std::abort();
        }
        offset += chunk.mLength;
    }
    if (offset != index.mSize)
    {
        std::abort();
    }
    return 0;
}
