#include "updatemanager/src/resources/HashingFileSink.h"

#include <Poco/MD5Engine.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <ostream>

#include "support/TempFolder.h"

namespace Norvane::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;

std::string Md5(const std::string& data)
{
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Bytes that differ from block to block, so that a block hashed twice or skipped shows.
std::string Bytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<char>((i * 131 + i / 4099 + seed) & 0xff);
    }
    return bytes;
}

std::string Content(const fs::path& file)
{
    fs::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const fs::path& file, const std::string& content)
{
    fs::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

// Writes data in pieces of the given size, as the HTTP client hands its chunks over.
void WriteInPieces(std::ostream& out, const std::string& data, std::size_t piece)
{
    for (std::size_t at = 0; at < data.size(); at += piece)
    {
        out.write(data.data() + at,
                  static_cast<std::streamsize>(std::min(piece, data.size() - at)));
    }
}

class HashingFileSinkTest : public testing::Test
{
protected:
    Testing::TempFolder mFolder{"hashing-sink-test"};
    fs::path mFile = mFolder.Path() / "Product.dmg";
};

// The digests cover the resumed bytes and the written ones across many blocks, whatever the
// sizes of the pieces; the position follows every byte. A second Finish changes nothing.
TEST_F(HashingFileSinkTest, DigestOfResumedAndWrittenBytes)
{
    const std::size_t ring = HashingFileSink::kBlockSize * 4;
    struct Case
    {
        const char* name;
        std::size_t present;
        std::size_t written;
        std::size_t piece;
    };
    const Case cases[] = {
        {"fresh file, 8 KiB pieces", 0, 3 * ring + 12345, 8192},
        {"resumed over several blocks, odd pieces", ring + 7, 2 * ring + 1, 8191},
        {"resumed, nothing written", 5 * HashingFileSink::kBlockSize + 3, 0, 8192},
        {"empty", 0, 0, 8192},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string whole = Bytes(c.present + c.written, static_cast<unsigned>(c.piece));
        Write(mFile, whole.substr(0, c.present));
        HashingFileSink sink;
        ASSERT_TRUE(sink.Open(mFile, static_cast<std::int64_t>(c.present)));
        std::ostream out(&sink);
        EXPECT_EQ(static_cast<std::int64_t>(out.tellp()), static_cast<std::int64_t>(c.present));
        WriteInPieces(out, whole.substr(c.present), c.piece);
        EXPECT_EQ(static_cast<std::int64_t>(out.tellp()), static_cast<std::int64_t>(whole.size()));
        ASSERT_TRUE(sink.Finish()) << sink.Error();
        EXPECT_EQ(sink.Digest(), Md5(whole));
        EXPECT_EQ(sink.Size(), static_cast<std::int64_t>(whole.size()));
        ASSERT_TRUE(sink.Finish());
        EXPECT_EQ(sink.Digest(), Md5(whole));
        sink.Close();
        EXPECT_EQ(Content(mFile), whole);
    }
}

// A restart empties the file and the digest; a stopped transfer keeps the bytes still buffered.
TEST_F(HashingFileSinkTest, RestartAndCloseWithoutFinish)
{
    Write(mFile, Bytes(1000, 1));
    const std::string body = Bytes(HashingFileSink::kBlockSize + 100, 2);
    {
        HashingFileSink sink;
        ASSERT_TRUE(sink.Open(mFile, 1000));
        ASSERT_TRUE(sink.Restart());
        std::ostream out(&sink);
        WriteInPieces(out, body, 8192);
        ASSERT_TRUE(sink.Finish());
        EXPECT_EQ(sink.Digest(), Md5(body));
    }
    EXPECT_EQ(Content(mFile), body);

    const std::string more = Bytes(3000, 3);
    {
        HashingFileSink sink;
        ASSERT_TRUE(sink.Open(mFile, static_cast<std::int64_t>(body.size())));
        std::ostream out(&sink);
        WriteInPieces(out, more, 1000);
    }
    EXPECT_EQ(Content(mFile), body + more);
}

// The bytes on disk must be the bytes hashed: a file that holds other bytes than announced at
// the resume, or that someone else writes to during the transfer, is refused; a change after
// Finish shows in the identity, however soon it comes.
TEST_F(HashingFileSinkTest, BytesOnDiskOtherThanThoseHashed)
{
    Write(mFile, Bytes(100, 4));
    {
        HashingFileSink sink;
        EXPECT_FALSE(sink.Open(mFile, 200));
        EXPECT_NE(sink.Error(), 0);
    }

    Write(mFile, "");
    {
        HashingFileSink sink;
        ASSERT_TRUE(sink.Open(mFile, 0));
        std::ostream out(&sink);
        WriteInPieces(out, Bytes(50000, 5), 8192);
        // Another writer appends behind the sink's back.
        {
            fs::ofstream other(mFile, std::ios::binary | std::ios::app);
            other << "x";
        }
        EXPECT_FALSE(sink.Finish());
        EXPECT_EQ(sink.Error(), EIO);
    }

    for (int run = 0; run < 20; ++run)
    {
        SCOPED_TRACE(run);
        Write(mFile, "");
        HashingFileSink sink;
        ASSERT_TRUE(sink.Open(mFile, 0));
        std::ostream out(&sink);
        WriteInPieces(out, Bytes(20000, 6), 8192);
        ASSERT_TRUE(sink.Finish());
        sink.Close();
        EXPECT_EQ(HashingFileSink::Identity::Of(mFile), sink.FileIdentity());
        // The same size, one byte different, at once.
        {
            fs::fstream other(mFile, std::ios::binary | std::ios::in | std::ios::out);
            other.seekp(10);
            other.put('!');
        }
        EXPECT_FALSE(HashingFileSink::Identity::Of(mFile) == sink.FileIdentity());
    }
    EXPECT_EQ(HashingFileSink::Identity::Of(mFolder.Path() / "missing").mSize, -1);
}

// A write that the file system refuses fails the stream and leaves nothing to finish.
TEST_F(HashingFileSinkTest, RefusedWriteFailsTheStream)
{
    if (!fs::exists("/dev/full"))
    {
        GTEST_SKIP() << "/dev/full is missing";
    }
    HashingFileSink sink;
    ASSERT_TRUE(sink.Open("/dev/full", 0));
    std::ostream out(&sink);
    WriteInPieces(out, Bytes(HashingFileSink::kBlockSize + 1, 7), 8192);
    EXPECT_FALSE(out);
    EXPECT_EQ(sink.Error(), ENOSPC);
    EXPECT_FALSE(sink.Finish());
}

}  // namespace
}  // namespace Norvane::UpdateManager
