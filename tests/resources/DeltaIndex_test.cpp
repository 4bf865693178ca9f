#include "updatemanager/src/resources/DeltaIndex.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "updatemanager/src/resources/DeltaChunker.h"

namespace
{

using Norvane::UpdateManager::DeltaChunker;
using Norvane::UpdateManager::DeltaIndex;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHeader = "norvane-delta 1\nsize 30 md5 " + std::string(32, '0') + " sha256 " +
                            std::string(64, 'f') + "\n";

std::string Bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
    {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

const unsigned char* Data(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

TEST(DeltaIndexTest, ReadsWhatItWritesWithOffsets)
{
    DeltaIndex index;
    std::string reason;
    const std::string text = kHeader + kHashA + " 10 4\n" + kHashB + " 20 20\n";
    ASSERT_TRUE(index.Parse(text, reason)) << reason;
    ASSERT_EQ(index.mChunks.size(), 2u);
    EXPECT_EQ(index.mChunks[1].mOffset, 10);
    EXPECT_EQ(index.mChunks[1].mStoredLength, 20u);
    EXPECT_EQ(index.mSize, 30);
    EXPECT_EQ(index.Serialize(), text);
}

TEST(DeltaIndexTest, RefusesEveryMalformedIndex)
{
    const std::string md5(32, '0');
    const std::string sha(64, 'f');
    const std::string chunks = kHashA + " 10 4\n" + kHashB + " 20 20\n";
    const struct
    {
        const char* label;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"magic only", "norvane-delta 1\n"},
        {"another version",
         "norvane-delta 2\nsize 30 md5 " + md5 + " sha256 " + sha + "\n" + chunks},
        {"no final line feed", kHeader + kHashA + " 10 4\n" + kHashB + " 20 20"},
        {"chunks short of the size", kHeader + kHashA + " 10 4\n"},
        {"chunks past the size", kHeader + chunks + kHashA + " 1 1\n"},
        {"upper-case hash", kHeader + std::string(64, 'A') + " 10 4\n" + kHashB + " 20 20\n"},
        {"short hash", kHeader + std::string(63, 'a') + " 10 4\n" + kHashB + " 20 20\n"},
        {"leading zero", kHeader + kHashA + " 010 4\n" + kHashB + " 20 20\n"},
        {"signed length", kHeader + kHashA + " +10 4\n" + kHashB + " 20 20\n"},
        {"zero length",
         "norvane-delta 1\nsize 0 md5 " + md5 + " sha256 " + sha + "\n" + kHashA + " 0 1\n"},
        {"stored longer than the chunk", kHeader + kHashA + " 10 11\n" + kHashB + " 20 20\n"},
        {"chunk over the maximum", "norvane-delta 1\nsize 262145 md5 " + md5 + " sha256 " + sha +
                                       "\n" + kHashA + " 262145 100\n"},
        {"two spaces", kHeader + kHashA + "  10 4\n" + kHashB + " 20 20\n"},
        {"extra field", kHeader + kHashA + " 10 4 9\n" + kHashB + " 20 20\n"},
        {"size overflowing",
         "norvane-delta 1\nsize 99999999999999999999 md5 " + md5 + " sha256 " + sha + "\n"},
        {"carriage return", kHeader + kHashA + " 10 4\r\n" + kHashB + " 20 20\n"},
        {"bad md5", "norvane-delta 1\nsize 30 md5 " + std::string(31, '0') + "g sha256 " + sha +
                        "\n" + chunks},
    };
    for (const auto& c : cases)
    {
        DeltaIndex index;
        std::string reason;
        EXPECT_FALSE(index.Parse(c.text, reason)) << c.label;
        EXPECT_FALSE(reason.empty()) << c.label;
    }
}

TEST(DeltaIndexTest, StoredChunksComeBackOnlyWhenIntact)
{
    const std::string text(100000, 'x');
    const std::string random = Bytes(100000, 7);
    const std::string compressed = DeltaIndex::Store(Data(text), text.size(), 3);
    const std::string raw = DeltaIndex::Store(Data(random), random.size(), 3);
    ASSERT_LT(compressed.size(), text.size());
    ASSERT_EQ(raw, random);

    std::string data;
    EXPECT_TRUE(DeltaIndex::Unstore(compressed, text.size(), data));
    EXPECT_EQ(data, text);
    EXPECT_TRUE(DeltaIndex::Unstore(raw, random.size(), data));
    EXPECT_EQ(data, random);

    std::string flipped = compressed;
    flipped[flipped.size() / 2] ^= 0x20;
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
    EXPECT_TRUE(!unstored || DeltaIndex::SHA256(Data(data), data.size()) !=
                                 DeltaIndex::SHA256(Data(text), text.size()));
}

// The hashes of the chunks of bytes, cut as the maker's tool cuts.
std::vector<std::string> Cut(const std::string& bytes)
{
    std::vector<std::string> hashes;
    std::size_t position = 0;
    while (position < bytes.size())
    {
        const std::size_t length =
            DeltaChunker::FindCut(Data(bytes) + position, bytes.size() - position);
        EXPECT_GE(length, std::min(DeltaChunker::kMinSize, bytes.size() - position));
        EXPECT_LE(length, DeltaChunker::kMaxSize);
        hashes.push_back(DeltaIndex::SHA256(Data(bytes) + position, length));
        position += length;
    }
    return hashes;
}

TEST(DeltaChunkerTest, AnEditMovesOnlyTheCutsNearIt)
{
    const std::string base = Bytes(4 * 1024 * 1024, 1);
    const std::vector<std::string> before = Cut(base);
    const std::set<std::string> known(before.begin(), before.end());
    // Chunks average about kAverageSize: a 4 MiB input makes tens of them.
    EXPECT_GT(before.size(), 30u);
    EXPECT_LT(before.size(), 200u);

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
            changed += known.count(hash) == 0 ? 1 : 0;
        }
        // The chunks around the edit (and those the insertion holds) change; the rest are found.
        EXPECT_LE(changed, 6u) << c.label;
    }
}

}  // namespace
