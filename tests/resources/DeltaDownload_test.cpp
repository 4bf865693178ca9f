#include "updatemanager/src/resources/DeltaDownload.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "interprocess/src/PackageSignature.h"
#include "support/CuttingProxy.h"
#include "support/LogCapture.h"
#include "support/NginxServer.h"
#include "support/TempFolder.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/DeltaBasis.h"
#include "updatemanager/src/resources/DeltaIndex.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpClient.h"

namespace
{

namespace fs = boost::filesystem;
using Norvane::IPC::PackageSignature;
using Norvane::Testing::LogCapture;
using Norvane::Testing::NginxServer;
using Norvane::Testing::RunProgram;
using Norvane::Testing::TempFolder;
using Norvane::UpdateManager::DeltaDownload;
namespace DeltaBasis = Norvane::UpdateManager::DeltaBasis;
using Norvane::UpdateManager::DeltaIndex;
using Norvane::UpdateManager::DownloaderBackgrounder;
using Norvane::UpdateManager::HttpClient;
namespace Check = Norvane::UpdateManager::Check;

std::string Random(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
    {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

std::string Text(std::size_t lines, const std::string& tag)
{
    std::string text;
    for (std::size_t i = 0; i < lines; ++i)
    {
        text += "line " + std::to_string(i) + " of the product's text " + tag + "\n";
    }
    return text;
}

std::string Read(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const fs::path& file, const std::string& data)
{
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << data;
}

// Large enough for any index of the tests.
constexpr std::int64_t kBound = std::int64_t{1} << 30;

// The index's bytes after change has edited its fields.
std::string Edited(const std::string& bytes, const std::function<void(DeltaIndex&)>& change)
{
    DeltaIndex index;
    std::string reason;
    EXPECT_TRUE(index.Parse(bytes, kBound, reason)) << reason;
    change(index);
    return index.Serialize();
}

// Two releases of a 3 MiB image served by nginx with the files of the maker's tool: version 2
// changes 256 KiB of version 1's random part, inserts 100 KiB and edits one text line. The
// index is signed with a key of the test's own, which the updater's side is made to trust. The
// basis is version 1 with its index beside it, as an installation keeps them.
class DeltaDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!NginxServer::IsAvailable())
        {
            GTEST_SKIP() << "needs nginx";
        }
        fs::create_directories(mWww);
        const std::string random = Random(2 * 1024 * 1024, 1);
        const std::string text = Text(20000, "");
        mOld = random + text;
        std::string edited = text;
        edited.replace(edited.find("line 15000 "), 10, "line 15OOO");
        mNew = random.substr(0, 500000) + Random(256 * 1024, 2) +
               random.substr(500000 + 256 * 1024, 700000) + Random(100 * 1024, 3) +
               random.substr(500000 + 256 * 1024 + 700000) + edited;
        Write(mBasis, mOld);
        Write(mWww / "v2.dmg", mNew);
        // The first release's chunks are in the store already, as on a real server.
        Write(mFolder.Path() / "v1.dmg", mOld);
        ASSERT_EQ(
            RunProgram({UPDATER_DELTA_INDEX, (mFolder.Path() / "v1.dmg").string(), mWww.string()}),
            0);
        ASSERT_EQ(RunProgram({UPDATER_DELTA_INDEX, (mWww / "v2.dmg").string(), mWww.string()}), 0);
        Write(KeptIndex(), Read(mWww / "v1.dmg.delta"));
        ASSERT_TRUE(PackageSignature::MakeKeyPair(mPrivate, mPublic));
        SignIndex();
        DeltaDownload::SetTrustedKeysForTesting(mPublic);
        std::string error;
        ASSERT_TRUE(mNginx.Start(mWww.string(), error)) << error;
        mMD5 = Check::ComputeChecksum(mWww / "v2.dmg");
    }

    void TearDown() override { DeltaDownload::SetTrustedKeysForTesting(std::string()); }

    void SignIndex(const std::string& key = std::string())
    {
        std::string signature;
        ASSERT_TRUE(PackageSignature::Sign(key.empty() ? mPrivate : key, Read(Index()), signature));
        Write(Index().string() + ".sig", signature);
    }

    fs::path Index() const { return mWww / "v2.dmg.delta"; }
    fs::path KeptIndex() const { return DeltaBasis::IndexFor(mBasis); }
    fs::path IndexBesideTarget() const { return DeltaBasis::IndexFor(mTarget); }
    std::string Url() const { return mNginx.GetBaseUrl() + "/v2.dmg"; }

    // The chunks of the new image that the basis does not hold.
    std::vector<std::string> NewChunks() const
    {
        DeltaIndex index;
        DeltaIndex old;
        std::string reason;
        EXPECT_TRUE(index.Parse(Read(Index()), kBound, reason)) << reason;
        EXPECT_TRUE(old.Parse(Read(mWww / "v1.dmg.delta"), kBound, reason)) << reason;
        std::vector<std::string> fresh;
        for (const auto& chunk : index.mChunks)
        {
            bool known = false;
            for (const auto& oldChunk : old.mChunks)
            {
                known = known || oldChunk.mHash == chunk.mHash;
            }
            if (!known)
            {
                fresh.push_back(chunk.mHash);
            }
        }
        return fresh;
    }

    // Runs one download order of the new image through the downloader; its final status.
    std::uint32_t Download(const std::string& basis)
    {
        DownloaderBackgrounder downloader("delta-test");
        DownloaderBackgrounder::Data order;
        order.mUrl = Url();
        order.mFile = mTarget.string();
        order.mChecksum = mMD5;
        order.mExpectedSize = static_cast<std::int64_t>(mNew.size());
        order.mBasis = basis;
        downloader.StartDownload(order);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!downloader.HasStopped() && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return downloader.mStatus;
    }

    TempFolder mFolder{"delta-download"};
    const fs::path mWww = mFolder.Path() / "www";
    const fs::path mBasis = mFolder.Path() / "basis.image";
    const fs::path mTarget = mFolder.Path() / "v2.dmg";
    std::string mOld;
    std::string mNew;
    std::string mPrivate;
    std::string mPublic;
    std::string mMD5;
    NginxServer mNginx;
};

TEST_F(DeltaDownloadTest, RebuildsTheImageFetchingOnlyWhatIsNew)
{
    LogCapture log({"download"}, ELogLevel::kInfo);
    ASSERT_EQ(Download(mBasis.string()), DownloaderBackgrounder::kDownloadComplete);
    const std::string output = log.Stop();
    EXPECT_EQ(Read(mTarget), mNew);
    EXPECT_NE(output.find("Delta rebuilt"), std::string::npos) << output;
    EXPECT_EQ(output.find("No delta"), std::string::npos) << output;
    EXPECT_EQ(output.find("cutting the previous image"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(mTarget.string() + DeltaDownload::kPartsSuffix));
    EXPECT_FALSE(fs::exists(mTarget.string() + DeltaDownload::kRebuildSuffix));
    // The verified index lies beside the image, for the basis that the installation keeps.
    EXPECT_EQ(Read(IndexBesideTarget()), Read(Index()));

    // Whether the basis's chunks are found through its kept index or by cutting it, the same
    // chunks are fetched: about 360 KiB of random bytes are new and a few chunks around them
    // change, well under a third of the 3 MiB image.
    const std::string keptText = Read(KeptIndex());
    const struct
    {
        const char* label;
        std::function<void()> prepare;
        bool usesKeptIndex;
    } cases[] = {
        {"kept index", [] {}, true},
        {"no kept index", [&] { fs::remove(KeptIndex()); }, false},
        {"kept index unreadable", [&] { Write(KeptIndex(), keptText.substr(0, 300)); }, false},
        {"kept index of another image", [&] { Write(KeptIndex(), Read(Index())); }, false},
    };
    std::int64_t fetched = -1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Write(KeptIndex(), keptText);
        c.prepare();
        HttpClient client;
        std::atomic<double> progress{0.0};
        DeltaDownload delta(client, progress, nullptr);
        fs::remove(mTarget);
        ASSERT_EQ(delta.Run(Url(), mTarget.string(), mBasis.string(),
                            static_cast<std::int64_t>(mNew.size()), mMD5),
                  DeltaDownload::Result::kRebuilt);
        EXPECT_EQ(Read(mTarget), mNew);
        EXPECT_EQ(delta.UsedKeptIndex(), c.usesKeptIndex);
        EXPECT_GT(delta.FetchedBytes(), 356 * 1024);
        EXPECT_LT(delta.FetchedBytes(), static_cast<std::int64_t>(mNew.size() / 3));
        // The chunks, the index and its signature.
        EXPECT_EQ(delta.FetchedBytes(), delta.BytesToFetch() +
                                            static_cast<std::int64_t>(fs::file_size(Index())) +
                                            static_cast<std::int64_t>(PackageSignature::kSize));
        EXPECT_TRUE(fetched < 0 || fetched == delta.FetchedBytes());
        fetched = delta.FetchedBytes();
        EXPECT_DOUBLE_EQ(progress.load(), 1.0);
    }
}

TEST_F(DeltaDownloadTest, StoppedDeltaResumesWithoutFetchingItsChunksAgain)
{
    HttpClient client;
    std::atomic<double> progress{0.0};
    DeltaDownload first(client, progress, [&progress] { return progress.load() > 0.3; });
    ASSERT_EQ(first.Run(Url(), mTarget.string(), mBasis.string(),
                        static_cast<std::int64_t>(mNew.size()), mMD5),
              DeltaDownload::Result::kStopped);
    EXPECT_FALSE(fs::exists(mTarget));
    EXPECT_GT(progress.load(), 0.3);
    EXPECT_LT(progress.load(), 1.0);

    DeltaDownload second(client, progress, nullptr);
    ASSERT_EQ(second.Run(Url(), mTarget.string(), mBasis.string(),
                         static_cast<std::int64_t>(mNew.size()), mMD5),
              DeltaDownload::Result::kRebuilt);
    EXPECT_EQ(Read(mTarget), mNew);
    // The chunks that the first run kept are not asked for again; the one it was cut in is.
    EXPECT_LT(second.BytesToFetch(), first.BytesToFetch());
    const std::int64_t indexBytes = 2 * (static_cast<std::int64_t>(fs::file_size(Index())) +
                                         static_cast<std::int64_t>(PackageSignature::kSize));
    EXPECT_LE(
        second.FetchedBytes() + first.FetchedBytes(),
        first.BytesToFetch() + indexBytes + static_cast<std::int64_t>(DeltaIndex::kMaxChunkLength));
}

// A connection lost in the middle of the chunks pauses the delta like a full download; the next
// run goes on from the chunks kept, and the image comes out whole after every cut.
TEST_F(DeltaDownloadTest, LostConnectionsPauseTheDeltaWhichResumesFromItsChunks)
{
    const std::string base = mNginx.GetBaseUrl();
    const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    const std::int64_t indexBytes = static_cast<std::int64_t>(fs::file_size(Index())) +
                                    static_cast<std::int64_t>(PackageSignature::kSize);
    std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
    // Offsets over every body the relay passes: index, signature and chunks.
    std::vector<std::int64_t> cuts;
    std::int64_t at = 0;
    for (int i = 0; i < 4; ++i)
    {
        at += indexBytes + 1 + static_cast<std::int64_t>(random() % 200000);
        cuts.push_back(at);
    }
    Norvane::Testing::CuttingProxy relay(port, cuts);
    std::string error;
    ASSERT_TRUE(relay.Start(error)) << error;
    const std::string url = "http://127.0.0.1:" + std::to_string(relay.GetPort()) + "/v2.dmg";

    HttpClient client(Poco::Timespan(5, 0));
    std::atomic<double> progress{0.0};
    std::int64_t fetched = 0;
    std::int64_t toFetch = -1;
    DeltaDownload::Result result = DeltaDownload::Result::kStopped;
    int run = 0;
    for (; run < 10 && result == DeltaDownload::Result::kStopped; ++run)
    {
        DeltaDownload delta(client, progress, nullptr);
        result = delta.Run(url, mTarget.string(), mBasis.string(),
                           static_cast<std::int64_t>(mNew.size()), mMD5);
        fetched += delta.FetchedBytes();
        toFetch = toFetch < 0 ? delta.BytesToFetch() : toFetch;
        EXPECT_FALSE(fs::exists(mTarget) && result != DeltaDownload::Result::kRebuilt);
    }
    relay.Stop();
    ASSERT_EQ(result, DeltaDownload::Result::kRebuilt) << "after " << run << " runs";
    EXPECT_EQ(Read(mTarget), mNew);
    EXPECT_GE(relay.GetCuts(), 1);
    // Each cut costs at most the index again and the chunk it fell in.
    EXPECT_LE(fetched,
              toFetch + indexBytes +
                  static_cast<std::int64_t>(cuts.size()) *
                      (indexBytes + static_cast<std::int64_t>(DeltaIndex::kMaxChunkLength)));
}

// Every way a delta can go wrong ends in the full download of the right image, with the reason
// in the log, and no delta file left behind.
TEST_F(DeltaDownloadTest, EveryFailureFallsBackToTheFullDownload)
{
    const std::vector<std::string> fresh = NewChunks();
    ASSERT_FALSE(fresh.empty());
    const fs::path chunk = mWww / DeltaIndex::kChunkFolder / fresh.front();
    const std::string chunkBytes = Read(chunk);
    const std::string indexText = Read(Index());
    std::string otherPrivate;
    std::string otherPublic;
    ASSERT_TRUE(PackageSignature::MakeKeyPair(otherPrivate, otherPublic));

    const struct
    {
        const char* label;
        std::function<void()> spoil;
        const char* reason;
        std::string basis;
        // Whether the full download keeps the signed index it fetched beside the image.
        bool keepsIndex;
    } cases[] = {
        {"no index", [&] { fs::remove(Index()); }, "no index (404)", mBasis.string(), false},
        {"no signature", [&] { fs::remove(Index().string() + ".sig"); }, "no index signature (404)",
         mBasis.string(), false},
        {"index changed after signing", [&] { Write(Index(), indexText + "x"); }, "signature",
         mBasis.string(), false},
        {"signed by another key", [&] { SignIndex(otherPrivate); }, "signature", mBasis.string(),
         false},
        // Larger than any index of a 3 MiB image: not fetched, signed or not.
        {"index too large for the image",
         [&]
         {
             Write(Index(), std::string(200000, 'x'));
             SignIndex();
         },
         "no index (-3)", mBasis.string(), false},
        // A few bytes on the wire that would decompress to 16 MiB: refused before decompressing.
        {"signed index declaring more than the image's bound",
         [&]
         {
             const std::string zeros(16 * 1024 * 1024, '\0');
             Write(Index(),
                   "norvane-delta 2\n" +
                       DeltaIndex::Store(reinterpret_cast<const unsigned char*>(zeros.data()),
                                         zeros.size(), 1));
             SignIndex();
         },
         "a signed index that cannot be read (a frame of 16777216 bytes", mBasis.string(), false},
        {"no trusted key", [] { DeltaDownload::SetTrustedKeysForTesting(std::string()); },
         "trusts no signing key", mBasis.string(), false},
        {"index of another image",
         [&]
         {
             Write(Index(), Read(mWww / "v1.dmg.delta"));
             SignIndex();
         },
         "another image", mBasis.string(), false},
        // Every chunk is the maker's, but in another order: the rebuilt image fails the MD5.
        {"signed index of its chunks in another order",
         [&]
         {
             Write(Index(), Edited(indexText, [](DeltaIndex& index)
                                   { std::swap(index.mChunks[0], index.mChunks[1]); }));
             SignIndex();
         },
         "The rebuilt image fails the download's checks", mBasis.string(), false},
        {"chunk missing", [&] { fs::remove(chunk); }, "cannot be fetched", mBasis.string(), true},
        {"chunk with a flipped byte",
         [&]
         {
             std::string bytes = chunkBytes;
             bytes[bytes.size() / 2] ^= 0x01;
             Write(chunk, bytes);
         },
         "is not the chunk of that hash", mBasis.string(), true},
        {"chunk of another size", [&] { Write(chunk, chunkBytes + "x"); }, "cannot be fetched",
         mBasis.string(), true},
        {"no basis", [] {}, "no previous image", (mFolder.Path() / "missing").string(), false},
        // The kept index still says where the chunks were, but a byte of one of them changed.
        {"basis changed behind its index",
         [&]
         {
             std::string bytes = mOld;
             bytes[1000] ^= 0x01;
             Write(mBasis, bytes);
         },
         "the previous image changed", mBasis.string(), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        c.spoil();
        fs::remove(mTarget);
        LogCapture log({"download"}, ELogLevel::kInfo);
        const std::uint32_t status = Download(c.basis);
        const std::string output = log.Stop();
        EXPECT_EQ(status, DownloaderBackgrounder::kDownloadComplete) << output;
        EXPECT_EQ(Read(mTarget), mNew);
        EXPECT_NE(output.find("downloading the whole image"), std::string::npos) << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(mTarget.string() + DeltaDownload::kPartsSuffix));
        EXPECT_FALSE(fs::exists(mTarget.string() + DeltaDownload::kRebuildSuffix));
        EXPECT_EQ(fs::exists(IndexBesideTarget()), c.keepsIndex);
        if (c.keepsIndex)
        {
            EXPECT_EQ(Read(IndexBesideTarget()), indexText);
        }
        // Back to a good server and basis for the next case.
        Write(Index(), indexText);
        SignIndex();
        Write(chunk, chunkBytes);
        Write(mBasis, mOld);
        DeltaDownload::SetTrustedKeysForTesting(mPublic);
    }
}

// A signed index that agrees with a wrong description: the rebuilt image fails the download's
// MD5 check, the whole image is downloaded and fails it too, and nothing is left to install.
TEST_F(DeltaDownloadTest, RebuiltImageFailingTheDescriptionsChecksIsNeverKept)
{
    const std::string wrong(32, '0');
    Write(Index(), Edited(Read(Index()), [&wrong](DeltaIndex& index) { index.mMD5 = wrong; }));
    SignIndex();
    mMD5 = wrong;

    LogCapture log({"download"}, ELogLevel::kInfo);
    const std::uint32_t status = Download(mBasis.string());
    const std::string output = log.Stop();
    EXPECT_EQ(status, DownloaderBackgrounder::kDownloadFailed) << output;
    EXPECT_NE(output.find("Delta rebuilt"), std::string::npos) << output;
    EXPECT_NE(output.find("The rebuilt image fails the download's checks"), std::string::npos)
        << output;
    EXPECT_NE(output.find("Bad checksum"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(mTarget.string() + DeltaDownload::kPartsSuffix));
    EXPECT_FALSE(fs::exists(mTarget.string() + DeltaDownload::kRebuildSuffix));
    EXPECT_FALSE(fs::exists(IndexBesideTarget()));
}

}  // namespace
