/*
 * Checks how IPCDictionary stores typed members and how IPCFrame turns an id, a flags value and a
 * dictionary into bytes and back. A frame is a header of kHeaderSize bytes, from which BodySize
 * reads the body length, followed by a body that Decode parses and refuses if anything is out of
 * place. Descriptor members are encoded only as an index in key order. A receiver hands the
 * descriptors back through AttachDescriptors before GetDescriptor returns them. Copies of a
 * dictionary share the held descriptors, which close when the last copy goes.
 */
#include "interprocess/src/IPCDictionary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/IPCFrame.h"

namespace Norvane::IPC
{
namespace
{

using namespace std::string_literals;

TEST(CreateMessage, SourceEndsAtItsFirstZeroByteAndMessageKeepsEveryByte)
{
    // The s suffix keeps the embedded zero bytes; a plain literal would end at the first one.
    const std::string message = "run\0x\0"s;
    // The source upd, zero, ater is cut at its zero byte and gives upd, while the message keeps
    // all six of its bytes.
    const IPCDictionary dictionary = CreateMessage("upd\0ater"s, message);
    ASSERT_NE(dictionary.GetString("source"), nullptr);
    EXPECT_EQ(*dictionary.GetString("source"), "upd");
    ASSERT_NE(dictionary.GetData("message"), nullptr);
    EXPECT_EQ(*dictionary.GetData("message"), message);
    // Members are typed: a string is no data and the other way round.
    EXPECT_EQ(dictionary.GetData("source"), nullptr);
    EXPECT_EQ(dictionary.GetString("message"), nullptr);
    EXPECT_EQ(dictionary.GetData("missing"), nullptr);
}

TEST(IPCFrame, RoundTripKeepsIdFlagsAndMembers)
{
    // The message starts with a zero byte and a 0xff byte, which shows that data members carry any
    // bytes through a round trip.
    IPCDictionary dictionary = CreateMessage("updater", "\0\xff bytes"s);
    // An empty data member must survive too; together with message and source it makes the three
    // members counted below.
    dictionary.SetData("empty", "");
    // Every byte of the id differs, so a swapped or shortened field in the encoding would change
    // the decoded value.
    const std::string frame =
        IPCFrame::Encode(0x0102030405060708ull, IPCFrame::kIsReply, dictionary);
    // The length that BodySize reads from the header must equal everything that follows the
    // header.
    ASSERT_EQ(IPCFrame::BodySize(reinterpret_cast<const unsigned char*>(frame.data())),
              frame.size() - IPCFrame::kHeaderSize);
    IPCFrame decoded;
    // Decode takes the body alone, without the header.
    ASSERT_TRUE(IPCFrame::Decode(frame.substr(IPCFrame::kHeaderSize), decoded));
    EXPECT_EQ(decoded.mId, 0x0102030405060708ull);
    EXPECT_EQ(decoded.mFlags, IPCFrame::kIsReply);
    EXPECT_EQ(decoded.mDictionary.Size(), 3u);
    EXPECT_EQ(*decoded.mDictionary.GetData("message"), "\0\xff bytes"s);
    EXPECT_EQ(*decoded.mDictionary.GetString("source"), "updater");
    EXPECT_EQ(*decoded.mDictionary.GetData("empty"), "");
}

TEST(IPCFrame, MalformedBodiesAreRefused)
{
    // Body of id 1, no flags and one string member "k" = "v".
    const std::string valid =
        "\0\0\0\0\0\0\0\1\0"s + "\0\0\0\1"s + "\1"s + "\0\0\0\1k"s + "\0\0\0\1v"s;
    IPCFrame frame;
    // Body layout as the cases below use it: bytes 0 to 7 hold the id, byte 8 the flags, bytes 9
    // to 12 the member count, byte 13 the member type, bytes 14 to 17 the key length, byte 18 the
    // key, bytes 19 to 22 the value length and byte 23 the value.
    ASSERT_TRUE(IPCFrame::Decode(valid, frame));
    // Each case changes one thing: the count's low byte at 12 becomes 2 while only one member
    // follows, the key length's low byte at 17 becomes 0x7f, which points past the body's end, or
    // the value's last byte becomes zero.
    const std::pair<const char*, std::string> cases[] = {
        {"truncated", valid.substr(0, valid.size() - 1)},
        {"trailing byte", valid + "x"},
        {"unknown flag", valid.substr(0, 8) + "\4" + valid.substr(9)},
        {"unknown type", valid.substr(0, 13) + "\4" + valid.substr(14)},
        {"count beyond members", valid.substr(0, 12) + "\2" + valid.substr(13)},
        {"zero byte in string", valid.substr(0, valid.size() - 1) + "\0"s},
        {"zero byte in key", valid.substr(0, 18) + "\0"s + valid.substr(19)},
        {"key length beyond body", valid.substr(0, 17) + "\x7f" + valid.substr(18)},
        {"too short", "\0\0\0"s},
    };
    for (const auto& [name, body] : cases)
    {
        EXPECT_FALSE(IPCFrame::Decode(body, frame)) << name;
    }
    // Two members that share the key k are refused as a whole.
    const std::string duplicate =
        "\0\0\0\0\0\0\0\1\0"s + "\0\0\0\2"s + "\1\0\0\0\1k\0\0\0\1v"s + "\2\0\0\0\1k\0\0\0\1w"s;
    EXPECT_FALSE(IPCFrame::Decode(duplicate, frame)) << "duplicate key";
}

// True when descriptor is open in this process.
bool IsOpen(int descriptor)
{
    // F_GETFD returns -1 for a descriptor number that is not open.
    return ::fcntl(descriptor, F_GETFD) != -1;
}

TEST(IPCFrame, DescriptorsAreNumberedInKeyOrderAndAttachedToTheirMembers)
{
    int first[2] = {-1, -1};
    int second[2] = {-1, -1};
    ASSERT_EQ(::pipe(first), 0);
    ASSERT_EQ(::pipe(second), 0);
    IPCDictionary dictionary = CreateMessage("updater", "run");
    // signature is set before package, so the order checked below comes from the keys and not from
    // insertion.
    ASSERT_TRUE(dictionary.SetDescriptor("signature", second[0]));
    ASSERT_TRUE(dictionary.SetDescriptor("package", first[0]));
    // The dictionary holds duplicates, close-on-exec; the caller's stay its own.
    const std::vector<int> held = dictionary.Descriptors();
    ASSERT_EQ(held.size(), 2u);
    // The held descriptor has a new number, not the caller's.
    EXPECT_NE(held[0], first[0]);
    EXPECT_EQ(::fcntl(held[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat a
    {
    };
    struct stat b
    {
    };
    ASSERT_EQ(::fstat(held[0], &a), 0);
    ASSERT_EQ(::fstat(first[0], &b), 0);
    // Duplication changes the descriptor number, so the inode is what shows which pipe end is
    // held.
    EXPECT_EQ(a.st_ino, b.st_ino) << "\"package\" comes first, in key order";

    IPCFrame decoded;
    const std::string frame = IPCFrame::Encode(7, 0, dictionary);
    ASSERT_TRUE(IPCFrame::Decode(frame.substr(IPCFrame::kHeaderSize), decoded));
    // Decode restores only the index, so GetDescriptor returns -1 until descriptors are attached.
    EXPECT_EQ(decoded.mDictionary.GetDescriptor("package"), -1) << "nothing attached yet";
    // What a receiver got with the frame: one descriptor is missing, so all are closed.
    const int lone = ::dup(first[1]);
    // One descriptor offered for two indexes is refused, and the one offered is closed instead of
    // being left to the caller.
    EXPECT_FALSE(decoded.mDictionary.AttachDescriptors({lone}));
    EXPECT_FALSE(IsOpen(lone));
    // Descriptors are matched by position: index 0 gets received[0], which becomes package, the
    // first key.
    const int received[] = {::dup(first[1]), ::dup(second[1])};
    ASSERT_TRUE(decoded.mDictionary.AttachDescriptors({received[0], received[1]}));
    EXPECT_EQ(decoded.mDictionary.GetDescriptor("package"), received[0]);
    EXPECT_EQ(decoded.mDictionary.GetDescriptor("signature"), received[1]);
    // A descriptor member cannot be read as data.
    EXPECT_EQ(decoded.mDictionary.GetData("package"), nullptr);
    // Copies share the descriptors; the last one to go closes them.
    {
        // The copy keeps received[0] open after decoded is reset, so the descriptor closes only
        // when the copy leaves this scope.
        const IPCDictionary copy = decoded.mDictionary;
        decoded = IPCFrame();
        EXPECT_TRUE(IsOpen(received[0]));
    }
    EXPECT_FALSE(IsOpen(received[0]));
    EXPECT_FALSE(IsOpen(received[1]));
    // The pipe ends handed to SetDescriptor were duplicated, not taken, so the test still owns
    // them and closes them.
    for (const int descriptor : {first[0], first[1], second[0], second[1]})
    {
        ::close(descriptor);
    }
}

TEST(IPCFrame, DescriptorIndexesOutOfOrderOrBeyondTheLimitAreRefused)
{
    // A body of id 1 with descriptor members "a", "b"... holding the given indexes.
    const auto body = [](const std::vector<std::string>& values)
    {
        // The count and each value length are written in their low byte only, which is enough for
        // the few members used here.
        std::string text = "\0\0\0\0\0\0\0\1\0"s + "\0\0\0"s + static_cast<char>(values.size());
        char key = 'a';
        for (const std::string& value : values)
        {
            // Type 3 marks a descriptor member, whose value is its 4-byte index.
            text += "\3\0\0\0\1"s + key++ + "\0\0\0"s + static_cast<char>(value.size()) + value;
        }
        return text;
    };
    IPCFrame frame;
    // Indexes 0 then 1 are accepted, because each index must be the next unused one.
    EXPECT_TRUE(IPCFrame::Decode(body({"\0\0\0\0"s, "\0\0\0\1"s}), frame));
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"index not the next one", {"\0\0\0\1"s}},
        {"index repeated", {"\0\0\0\0"s, "\0\0\0\0"s}},
        {"index of 3 bytes", {"\0\0\0"s}},
        {"more than the limit", {"\0\0\0\0"s, "\0\0\0\1"s, "\0\0\0\2"s, "\0\0\0\3"s, "\0\0\0\4"s}},
    };
    for (const auto& [name, values] : cases)
    {
        EXPECT_FALSE(IPCFrame::Decode(body(values), frame)) << name;
    }
    IPCDictionary full;
    // Filling up to kMaxDescriptors succeeds, and the same descriptor may be added under many
    // keys.
    for (std::size_t i = 0; i < IPCDictionary::kMaxDescriptors; ++i)
    {
        EXPECT_TRUE(full.SetDescriptor(std::to_string(i), STDIN_FILENO));
    }
    EXPECT_FALSE(full.SetDescriptor("one more", STDIN_FILENO));
    EXPECT_TRUE(full.SetDescriptor("0", STDIN_FILENO)) << "replacing one is no more";
    // A -1 descriptor is refused whatever space is left.
    EXPECT_FALSE(full.SetDescriptor("closed", -1));
}

}  // namespace
}  // namespace Norvane::IPC
