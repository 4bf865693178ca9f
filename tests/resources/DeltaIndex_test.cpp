/*
 * Tests DeltaIndex, both its binary index and its per-chunk storage, and DeltaChunker's
 * content-defined cuts. An index is the magic line followed by one zstd frame. That frame holds a
 * little-endian body of image size, MD5, chunk count and three columns: hashes, lengths and saved
 * bytes. The helpers build these bodies by hand, so that Parse can be fed both well-formed and
 * deliberately broken input. Serialize is checked to round-trip through Parse. Store and Unstore
 * are checked to give chunk bytes back only when they are intact. Cut walks an input with FindCut
 * to show that edits disturb only nearby chunks.
 */
#include "updatemanager/src/resources/DeltaIndex.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "updatemanager/src/resources/DeltaChunker.h"

namespace
{

using Norvane::UpdateManager::DeltaChunker;
using Norvane::UpdateManager::DeltaIndex;

// Seeded generator, so the same seed always gives the same bytes; the edit test relies on this to
// rebuild its base and inserted pieces.
std::string Bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
    {
        // Only the low byte of each 32-bit draw is kept.
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

const unsigned char* Data(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Writes the low bytes of value, least significant first, e.g. Little(8212, 8) gives 0x14 0x20 and
// six zero bytes.
std::string Little(std::uint64_t value, std::size_t bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i)
    {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

std::string Repeat(const std::string& text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
    {
        out += text;
    }
    return out;
}

// One chunk as the body stores it. Parse derives the stored length as length minus saved, so 8192
// and 4000 read back as 4192.
struct RawChunk
{
    char hashByte;
    std::uint32_t length;
    std::uint32_t saved;
};

// The frame's content of an index, written by hand: size, MD5, count and the three columns.
std::string Body(std::uint64_t size, const std::vector<RawChunk>& chunks)
{
    // Sixteen bytes of 0x11 come back from Parse as the 32 hex characters "1111…", so mMD5 holds
    // hex text, not raw bytes.
    std::string body = Little(size, 8) + std::string(16, '\x11') + Little(chunks.size(), 4);
    for (const RawChunk& chunk : chunks)
    {
        // Each hash is 32 raw bytes, read back as 64 hex characters, e.g. 0xab gives "abab…".
        body += std::string(32, chunk.hashByte);
    }
    for (const RawChunk& chunk : chunks)
    {
        body += Little(chunk.length, 4);
    }
    for (const RawChunk& chunk : chunks)
    {
        body += Little(chunk.saved, 4);
    }
    return body;
}

// One zstd frame of content, declaring its size or not.
std::string Frame(const std::string& content, bool declareSize = true)
{
    // A fresh context per frame, so the content-size setting of one call never carries into the
    // next.
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
    // Sized with ZSTD_compressBound so the single ZSTD_e_end call below has room to finish the
    // whole frame.
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    // Streamed, so that the size is only declared when asked for.
    const std::size_t left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    // Zero left to flush means the frame is complete; anything else would leave a truncated frame
    // that the tests did not intend.
    EXPECT_EQ(left, 0u);
    frame.resize(out.pos);
    return frame;
}

// Only this second version is accepted; the text form of version 1 is among the refused cases.
const std::string kMagic = "norvane-delta 2\n";
// 1 << 30, i.e. 1 GiB of image, far above every size these tests build.
constexpr std::int64_t kBound = 1 << 30;

TEST(DeltaIndexTest, ReadsWhatItWritesWithOffsets)
{
    // The image size 8212 equals the sum of the chunk lengths, 8192 + 20, which Parse requires.
    const std::string bytes =
        kMagic + Frame(Body(8192 + 20, {{'\xab', 8192, 4000}, {'\x0c', 20, 0}}));
    DeltaIndex index;
    std::string reason;
    ASSERT_TRUE(index.Parse(bytes, kBound, reason)) << reason;
    EXPECT_EQ(index.mSize, 8212);
    EXPECT_EQ(index.mMD5, std::string(32, '1'));
    ASSERT_EQ(index.mChunks.size(), 2u);
    EXPECT_EQ(index.mChunks[0].mHash, Repeat("ab", 32));
    // Stored length is length minus saved: 8192 − 4000 = 4192.
    EXPECT_EQ(index.mChunks[0].mStoredLength, 4192u);
    EXPECT_EQ(index.mChunks[1].mHash, Repeat("0c", 32));
    // Offsets are not in the body; Parse sums the lengths before each chunk, so the second chunk
    // starts at 8192.
    EXPECT_EQ(index.mChunks[1].mOffset, 8192);
    EXPECT_EQ(index.mChunks[1].mStoredLength, 20u);

    // Written again, it reads back the same, and the same fields always give the same bytes.
    const std::string again = index.Serialize();
    EXPECT_EQ(index.Serialize(), again);
    DeltaIndex reread;
    ASSERT_TRUE(reread.Parse(again, kBound, reason)) << reason;
    EXPECT_EQ(reread.Serialize(), again);
    EXPECT_EQ(reread.mChunks[0].mHash, index.mChunks[0].mHash);
    EXPECT_EQ(reread.mChunks[1].mOffset, 8192);
}

TEST(DeltaIndexTest, RefusesEveryMalformedIndex)
{
    // The same two chunks as above; each case spoils one thing about them.
    const std::vector<RawChunk> two = {{'\xab', 8192, 4000}, {'\x0c', 20, 0}};
    // The bound is in image bytes. The 8212-byte image is refused under a bound of 4096 or 8211,
    // while IsCompact shows that a bound equal to the size is accepted.
    const std::string good = Frame(Body(8212, two));
    // Covers the framing (magic, one complete frame with a declared size, nothing after it) and
    // the body (exact length for its count, lengths summing to the size). It also covers each
    // chunk's limits: a non-zero length, a stored length between 1 and the length, at most 262144
    // bytes, and no 4095-byte chunk before the last.
    const struct
    {
        const char* label;
        std::string bytes;
        std::int64_t bound;
    } cases[] = {
        {"empty", "", kBound},
        {"magic only", kMagic, kBound},
        {"the text form of version 1",
         "norvane-delta 1\nsize 20 md5 " + std::string(32, '0') + " sha256 " +
             std::string(64, 'f') + "\n" + std::string(64, 'a') + " 20 20\n",
         kBound},
        {"not compressed", kMagic + Body(8212, two), kBound},
        {"no declared size", kMagic + Frame(Body(8212, two), false), kBound},
        {"bytes after the frame", kMagic + good + "x", kBound},
        {"two frames", kMagic + good + good, kBound},
        {"truncated frame", kMagic + good.substr(0, good.size() - 4), kBound},
        {"a frame too large for the image's bound", kMagic + good, 4096},
        {"an image over the bound", kMagic + Frame(Body(8212, two)), 8211},
        {"a frame of a few zeros declaring much",
         kMagic + Frame(std::string(16 * 1024 * 1024, '\0')), kBound},
        {"body shorter than its count", kMagic + Frame(Body(8212, two).substr(0, 100)), kBound},
        {"body longer than its count", kMagic + Frame(Body(8212, two) + "x"), kBound},
        {"chunks short of the size", kMagic + Frame(Body(8213, two)), kBound},
        {"chunks past the size", kMagic + Frame(Body(8211, two)), kBound},
        {"zero length", kMagic + Frame(Body(8192, {{'\xab', 8192, 0}, {'\x0c', 0, 0}})), kBound},
        {"stored in no bytes", kMagic + Frame(Body(20, {{'\x0c', 20, 20}})), kBound},
        {"stored longer than the chunk", kMagic + Frame(Body(20, {{'\x0c', 20, 0xFFFFFFFF}})),
         kBound},
        {"chunk over the maximum", kMagic + Frame(Body(262145, {{'\x0c', 262145, 0}})), kBound},
        {"short chunk before the last",
         kMagic + Frame(Body(4095 + 8192, {{'\x0c', 4095, 0}, {'\xab', 8192, 0}})), kBound},
        {"a size but no chunk", kMagic + Frame(Body(1, {})), kBound},
    };
    for (const auto& c : cases)
    {
        DeltaIndex index;
        std::string reason;
        // Each refusal must give a reason and leave no chunks behind, so a failed Parse never
        // yields a half-filled index.
        EXPECT_FALSE(index.Parse(c.bytes, c.bound, reason)) << c.label;
        EXPECT_FALSE(reason.empty()) << c.label;
        EXPECT_TRUE(index.mChunks.empty()) << c.label;
    }
    DeltaIndex empty;
    std::string reason;
    // Size 0 with no chunks is a valid empty image, whereas size 1 with no chunks is refused
    // above.
    EXPECT_TRUE(empty.Parse(kMagic + Frame(Body(0, {})), kBound, reason)) << reason;
}

// An index of about 30 000 chunks (a 2 GiB image) is well under half its text form: hashes stay
// 32 bytes, the lengths compress.
TEST(DeltaIndexTest, IsCompact)
{
    // Fixed seed, so the sizes and the compressed length are the same on every run.
    std::mt19937 random(3);
    DeltaIndex index;
    index.mMD5 = std::string(32, 'e');
    for (int i = 0; i < 30000; ++i)
    {
        DeltaIndex::Chunk chunk;
        unsigned char hash[8];
        for (unsigned char& byte : hash)
        {
            byte = static_cast<unsigned char>(random());
        }
        // Hashing 8 random bytes yields 32 bytes that look random, so the hash column cannot
        // compress and the test measures only how the lengths shrink.
        chunk.mHash = DeltaIndex::SHA256(hash, sizeof(hash));
        // Lengths run from 16384 to 16384 + 245759 bytes.
        chunk.mLength = 16384 + random() % (240 * 1024);
        // Every third chunk saves nothing and the rest save two thirds, giving the saved column a
        // mixture of values.
        chunk.mStoredLength = i % 3 == 0 ? chunk.mLength : chunk.mLength / 3;
        // Offsets are running sums of the lengths, matching what Parse recomputes.
        chunk.mOffset = index.mSize;
        index.mSize += chunk.mLength;
        index.mChunks.push_back(chunk);
    }
    const std::string bytes = index.Serialize();
    // 38 bytes per chunk leaves 6 bytes beyond each 32-byte hash for both lengths and the header.
    EXPECT_LT(bytes.size(), 30000u * 38);
    DeltaIndex reread;
    std::string reason;
    // The bound equals the image size exactly, and Parse accepts it.
    ASSERT_TRUE(reread.Parse(bytes, index.mSize, reason)) << reason;
    EXPECT_EQ(reread.mChunks.back().mOffset, index.mChunks.back().mOffset);
    EXPECT_EQ(reread.mChunks.back().mStoredLength, index.mChunks.back().mStoredLength);
}

TEST(DeltaIndexTest, StoredChunksComeBackOnlyWhenIntact)
{
    const std::string text(100000, 'x');
    const std::string random = Bytes(100000, 7);
    // Repetitive text is stored as a compressed frame smaller than the chunk.
    const std::string compressed = DeltaIndex::Store(Data(text), text.size(), 3);
    const std::string raw = DeltaIndex::Store(Data(random), random.size(), 3);
    ASSERT_LT(compressed.size(), text.size());
    // Random bytes do not shrink, so they are stored unchanged, byte for byte.
    ASSERT_EQ(raw, random);

    std::string data;
    // Unstore needs the chunk's length, and the same call handles both the compressed and the raw
    // forms.
    EXPECT_TRUE(DeltaIndex::Unstore(compressed, text.size(), data));
    EXPECT_EQ(data, text);
    EXPECT_TRUE(DeltaIndex::Unstore(raw, random.size(), data));
    EXPECT_EQ(data, random);

    std::string flipped = compressed;
    // Flips one bit in the middle of the frame.
    flipped[flipped.size() / 2] ^= 0x20;
    // Each case must be refused: a cut frame, a length that disagrees with the frame's content,
    // raw bytes longer than the chunk, and bytes that are neither form.
    const struct
    {
        const char* label;
        std::string stored;
        std::size_t length;
    } refused[] = {
        {"truncated frame", compressed.substr(0, compressed.size() - 3), text.size()},
        {"frame of another length", compressed, text.size() - 1},
        {"longer than the chunk", random + "x", random.size()},
        {"garbage", std::string(50, 'g'), 1000},
    };
    for (const auto& c : refused)
    {
        EXPECT_FALSE(DeltaIndex::Unstore(c.stored, c.length, data)) << c.label;
    }
    // A flipped byte inside a frame either fails to decompress or changes the bytes, which the
    // chunk's hash then refuses.
    const bool unstored = DeltaIndex::Unstore(flipped, text.size(), data);
    // Either outcome is acceptable, since a changed result is caught by comparing SHA-256 against
    // the original's.
    EXPECT_TRUE(!unstored || DeltaIndex::SHA256(Data(data), data.size()) !=
                                 DeltaIndex::SHA256(Data(text), text.size()));
}

// The hashes of the chunks of bytes, cut as the maker's tool cuts.
std::vector<std::string> Cut(const std::string& bytes)
{
    // The returned vector is the chunk hashes in order, so two inputs can be compared by which of
    // their chunks they share.
    std::vector<std::string> hashes;
    std::size_t position = 0;
    while (position < bytes.size())
    {
        const std::size_t length =
            DeltaChunker::FindCut(Data(bytes) + position, bytes.size() - position);
        // Only the remainder at the end may fall below kMinSize, when fewer bytes than that are
        // left.
        EXPECT_GE(length, std::min(DeltaChunker::kMinSize, bytes.size() - position));
        EXPECT_LE(length, DeltaChunker::kMaxSize);
        hashes.push_back(DeltaIndex::SHA256(Data(bytes) + position, length));
        // Each cut starts where the previous one ended, so the chunks tile the whole input.
        position += length;
    }
    return hashes;
}

TEST(DeltaChunkerTest, AnEditMovesOnlyTheCutsNearIt)
{
    // 4 MiB of seeded random bytes, so the cut points depend only on the content.
    const std::string base = Bytes(4 * 1024 * 1024, 1);
    const std::vector<std::string> before = Cut(base);
    // The set of hashes before any edit; an edited input's chunk counts as changed when its hash
    // is not in this set.
    const std::set<std::string> known(before.begin(), before.end());
    // Chunks average about kAverageSize: a 4 MiB input makes tens of them.
    EXPECT_GT(before.size(), 30u);
    EXPECT_LT(before.size(), 200u);

    // One byte is replaced at 2000000, 100 KiB from seed 2 is inserted at 1000000, and bytes
    // 1500000 to 1800000 are removed.
    const struct
    {
        const char* label;
        std::string edited;
    } cases[] = {
        {"one byte changed", base.substr(0, 2000000) + "!" + base.substr(2000001)},
        {"100 KiB inserted", base.substr(0, 1000000) + Bytes(100 * 1024, 2) + base.substr(1000000)},
        {"300 KiB removed", base.substr(0, 1500000) + base.substr(1800000)},
    };
    for (const auto& c : cases)
    {
        std::size_t changed = 0;
        for (const std::string& hash : Cut(c.edited))
        {
            // Counting each hash once per occurrence, so a chunk that moved but kept its content
            // still counts as found.
            changed += known.count(hash) == 0 ? 1 : 0;
        }
        // The chunks around the edit (and those the insertion holds) change; the rest are found.
        EXPECT_LE(changed, 6u) << c.label;
    }
}

}  // namespace
