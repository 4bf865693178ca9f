#include "interprocess/src/IPCDictionary.h"

#include <gtest/gtest.h>

#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/linux/IPCFrame.h"

namespace Norvane::IPC
{
namespace
{

using namespace std::string_literals;

TEST(CreateMessage, SourceEndsAtItsFirstZeroByteAndMessageKeepsEveryByte)
{
    const std::string message = "run\0x\0"s;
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
    IPCDictionary dictionary = CreateMessage("updater", "\0\xff bytes"s);
    dictionary.SetData("empty", "");
    const std::string frame =
        IPCFrame::Encode(0x0102030405060708ull, IPCFrame::kIsReply, dictionary);
    ASSERT_EQ(IPCFrame::BodySize(reinterpret_cast<const unsigned char*>(frame.data())),
              frame.size() - IPCFrame::kHeaderSize);
    IPCFrame decoded;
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
    ASSERT_TRUE(IPCFrame::Decode(valid, frame));
    const std::pair<const char*, std::string> cases[] = {
        {"truncated", valid.substr(0, valid.size() - 1)},
        {"trailing byte", valid + "x"},
        {"unknown flag", valid.substr(0, 8) + "\4" + valid.substr(9)},
        {"unknown type", valid.substr(0, 13) + "\3" + valid.substr(14)},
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
    const std::string duplicate =
        "\0\0\0\0\0\0\0\1\0"s + "\0\0\0\2"s + "\1\0\0\0\1k\0\0\0\1v"s + "\2\0\0\0\1k\0\0\0\1w"s;
    EXPECT_FALSE(IPCFrame::Decode(duplicate, frame)) << "duplicate key";
}

}  // namespace
}  // namespace Norvane::IPC
