/*
 * Tests Check::ComputeChecksum and Check::ComputeSize on files written into a fresh temporary
 * folder: known MD5 values, sizes around the read buffer's length, and paths that cannot be read.
 * Each test gets its own folder in SetUp, and TearDown removes it with its contents.
 */
#include "updatemanager/src/resources/Check.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

namespace
{

namespace Check = Norvane::UpdateManager::Check;
namespace fs = boost::filesystem;

const char* const kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

class CheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // unique_path fills each % with a random hex digit, so concurrent runs get separate
        // folders.
        mFolder = fs::temp_directory_path() / fs::unique_path("check-%%%%%%");
        fs::create_directories(mFolder);
    }
    void TearDown() override { fs::remove_all(mFolder); }

    fs::path Write(const std::string& name, const std::string& content)
    {
        const fs::path file = mFolder / name;
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the path is returned.
        std::ofstream(file.string(), std::ios::binary) << content;
        return file;
    }

    fs::path mFolder;
};

// MD5 of data computed in one piece, independent of the block loop under test.
std::string Md5Of(const std::string& data)
{
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

TEST_F(CheckTest, ChecksumMatchesRfc1321Vectors)
{
    EXPECT_EQ(Check::ComputeChecksum(Write("empty", "")), kEmptyMd5);
    EXPECT_EQ(Check::ComputeChecksum(Write("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Check::ComputeChecksum(Write("alphabet", "abcdefghijklmnopqrstuvwxyz")),
              "c3fcd3d76192e4007dfb496cca67e13b");
}

TEST_F(CheckTest, ChecksumAndSizeAcrossBlockBoundaries)
{
    // One byte below, exactly at and one above the buffer size, then three full blocks plus 17
    // bytes, so a short last read, an exact fit and several reads are all covered.
    for (const std::size_t size : {Check::kMD5BufferSize - 1, Check::kMD5BufferSize,
                                   Check::kMD5BufferSize + 1, 3 * Check::kMD5BufferSize + 17})
    {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
        {
            // Bytes that vary and include zero; for i = 8 the value is 248 + 1 = 249.
            data[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
        }
        const fs::path file = Write("data" + std::to_string(size), data);
        EXPECT_EQ(Check::ComputeChecksum(file), Md5Of(data)) << size;
        EXPECT_EQ(Check::ComputeSize(file), static_cast<std::int64_t>(size));
    }
}

TEST_F(CheckTest, UnmeasurableFiles)
{
    const fs::path missing = mFolder / "missing";
    // A missing path gives size 0 and an empty checksum.
    EXPECT_EQ(Check::ComputeSize(missing), 0);
    EXPECT_EQ(Check::ComputeChecksum(missing), "");
    // Below a regular file: the status query fails with "not a directory".
    const fs::path below = Write("file", "x") / "child";
    EXPECT_EQ(Check::ComputeSize(below), 0);
    EXPECT_EQ(Check::ComputeChecksum(below), "");
    // A directory exists but has no size and yields no bytes when read.
    EXPECT_EQ(Check::ComputeSize(mFolder), 0);
    // A directory gives the MD5 of no data rather than an empty string, unlike a path that cannot
    // be queried.
    EXPECT_EQ(Check::ComputeChecksum(mFolder), kEmptyMd5);
}

}  // namespace
