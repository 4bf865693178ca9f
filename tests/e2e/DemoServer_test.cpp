/*
 * Checks a generated demo server against the update engine's own resource client, description
 * factory, checksum and downloader code. Each test starts the server in a private temporary folder
 * and asks for demoproduct's latest mac "soft" resources as seen from installed version 1.0.0. It
 * turns the answer into a ProductDescription and downloads the installer with the background
 * downloader. The fixture skips every test when the server's tools are missing. The first test
 * also inspects the image and packages with unsquashfs and dpkg-deb, probes ranged requests, and
 * checks that a stopped server no longer answers.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "support/DemoServer.h"
#include "support/TempFolder.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ProductDescriptionFactory.h"
#include "updatemanager/src/resources/ProductResources.h"

namespace
{

namespace fs = boost::filesystem;
using Norvane::Testing::DemoServer;
using Norvane::Testing::RunProgram;
using Norvane::Testing::TempFolder;
using Norvane::UpdateManager::DownloaderBackgrounder;
using Norvane::UpdateManager::HttpClient;
using Norvane::UpdateManager::HttpResourceClient;
using Norvane::UpdateManager::ProductDescription;
using Norvane::UpdateManager::ProductDescriptionFactory;
using Norvane::UpdateManager::ProductResources;
namespace Check = Norvane::UpdateManager::Check;

// Output of a program (standard output and error), empty when it did not end with status 0.
std::string OutputOf(const std::vector<std::string>& args, const fs::path& logFile)
{
    // The program's output goes to logFile and is read back only on status 0, so a failing program
    // gives an empty string that fails the comparisons below instead of ending the test.
    return RunProgram(args, logFile.string()) == 0 ? Norvane::Testing::ReadFile(logFile.string())
                                                   : std::string();
}

// One generated demo server in a folder of the test's own, stopped at the end.
class DemoServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running at all, so no test ever sees a server
        // that could not be built.
        if (!DemoServer::IsAvailable())
        {
            GTEST_SKIP() << "nginx, mksquashfs or dpkg-deb is missing (scripts/setup)";
        }
    }

    // Starts the server with extra options; its base URL, or empty with the failure recorded.
    std::string Start(const std::vector<std::string>& options = {})
    {
        std::string error;
        // ADD_FAILURE is non-fatal, so callers must stop themselves, as each test does with
        // ASSERT_FALSE on the empty URL.
        if (!mServer.Start(options, error))
        {
            ADD_FAILURE() << error;
            return {};
        }
        return mServer.GetBaseUrl();
    }

    // The product description that the engine makes of the server's answer; false on failure.
    static bool Describe(const std::string& baseUrl, ProductDescription& description)
    {
        // The timeout is five seconds (Poco::Timespan takes seconds, then microseconds).
        HttpResourceClient client(Poco::Timespan(5, 0));
        boost::property_tree::ptree answer;
        if (!client.Get(
                baseUrl + ProductResources::CreatePath("demoproduct", "soft", "mac", "latest"),
                answer))
        {
            return false;
        }
        // The && short-circuits, so the factory only sees properties from a valid answer; "1.0.0"
        // is the version treated as installed.
        const ProductResources resources(answer);
        ProductDescriptionFactory factory;
        return resources.IsValidResources() &&
               factory.Create("demoproduct", "soft", "1.0.0", resources.GetProductProperties(),
                              description);
    }

    // Downloads the description's installer into the test folder; the downloader's end state.
    std::uint32_t Download(const ProductDescription& description, const fs::path& file)
    {
        DownloaderBackgrounder downloader("demo-test",
                                          std::make_unique<HttpClient>(Poco::Timespan(5, 0)));
        DownloaderBackgrounder::Data order;
        order.mUrl = description.mUrl;
        order.mFile = file.string();
        order.mChecksum = description.mChecksum;
        order.mExpectedSize = static_cast<std::int64_t>(description.mSize);
        downloader.StartDownload(order);
        // Polls every 5 ms for up to 60 s; on timeout the status is returned as it stands, and it
        // then fails the caller's comparison with the end state it expected.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!downloader.HasStopped() && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return downloader.mStatus;
    }

    // Declaration order is required: mServer is built from mFolder's path, and mDir binds to the
    // server's folder, so it must follow mServer. Members are destroyed in reverse, so the server
    // goes before its folder.
    TempFolder mFolder{"demo-server-test"};
    DemoServer mServer{mFolder.Path() / "server"};
    const fs::path& mDir = mServer.GetDir();
};

TEST_F(DemoServerTest, EngineAcceptsTheAnswerAndDownloadsAVerifiedImage)
{
    const std::string baseUrl = Start({"--size", "3M"});
    ASSERT_FALSE(baseUrl.empty());

    ProductDescription description;
    ASSERT_TRUE(Describe(baseUrl, description));
    EXPECT_EQ(description.mSku, "demoproduct");
    EXPECT_EQ(description.mName, "Demo Product");
    EXPECT_EQ(description.mVersion, "2.0.0");
    EXPECT_EQ(description.mUrl, baseUrl + "/downloads/DemoProduct-2.0.0.dmg");
    EXPECT_EQ(description.mProductPageUrl, baseUrl + "/");
    EXPECT_TRUE(description.IsOsSupported())
        << description.mPlatformMinVersion << " to " << description.mPlatformMaxVersion;
    EXPECT_GT(ProductDescription::StringVersionToInt(description.mVersion),
              ProductDescription::StringVersionToInt("1.0.0"));
    const fs::path served = mDir / "www/downloads/DemoProduct-2.0.0.dmg";
    // The advertised size must match the file actually served, or the downloader's size check
    // would reject the image.
    EXPECT_EQ(description.mSize, static_cast<std::uint64_t>(Check::ComputeSize(served)));
    // Padded with incompressible bytes: the image is at least as big as asked.
    EXPECT_GE(description.mSize, 3u * 1024 * 1024);
    EXPECT_EQ(description.mChecksum, Check::ComputeChecksum(served));

    const fs::path file = mFolder.Path() / "DemoProduct-2.0.0.dmg";
    EXPECT_EQ(Download(description, file), DownloaderBackgrounder::kDownloadComplete);

    // The image holds the 2.0.0 package under the name the installer looks for.
    const std::string listing =
        OutputOf({"/usr/bin/unsquashfs", "-l", file.string()}, mFolder.Path() / "list.log");
    EXPECT_NE(listing.find("squashfs-root/DemoProduct.pkg"), std::string::npos) << listing;
    EXPECT_EQ(OutputOf({"/usr/bin/dpkg-deb", "-f",
                        (mDir / "packages/demoproduct_2.0.0.deb").string(), "Package", "Version"},
                       mFolder.Path() / "fields.log"),
              "Package: demoproduct\nVersion: 2.0.0\n");
    EXPECT_EQ(OutputOf({"/usr/bin/dpkg-deb", "-f",
                        (mDir / "packages/demoproduct_1.0.0.deb").string(), "Version"},
                       mFolder.Path() / "fields.log"),
              "1.0.0\n");

    // Ranges as a resumed download asks for them: a part, and nothing left past the end.
    const std::int64_t size = static_cast<std::int64_t>(description.mSize);
    // With a 3 MiB image (3,145,728 bytes), offset 1000 expects 206 Partial Content with 3,144,728
    // bytes left. Offset 3,145,728 expects 416, since no byte lies past the end. In both cases
    // GetTotalLenght minus the offset must equal left.
    const struct
    {
        std::int64_t offset;
        int status;
        std::int64_t left;
    } ranges[] = {{1000, 206, size - 1000}, {size, 416, 0}};
    for (const auto& range : ranges)
    {
        HttpClient client(Poco::Timespan(5, 0));
        client.StartingAt(range.offset).Setup(description.mUrl);
        EXPECT_TRUE(client.HasSetupSucceeded()) << range.offset;
        EXPECT_EQ(client.GetResponseStatus(), range.status) << range.offset;
        EXPECT_EQ(client.GetTotalLenght() - range.offset, range.left) << range.offset;
    }

    // Once stopped, the server is down.
    mServer.Stop();
    // A fresh description is used so the request after Stop cannot be mistaken for the earlier
    // successful one.
    ProductDescription after;
    EXPECT_FALSE(Describe(baseUrl, after));
}

TEST_F(DemoServerTest, BadChecksumFailsTheDownload)
{
    const std::string baseUrl = Start({"--bad-checksum"});
    ASSERT_FALSE(baseUrl.empty());
    ProductDescription description;
    ASSERT_TRUE(Describe(baseUrl, description));
    const fs::path served = mDir / "www/downloads/DemoProduct-2.0.0.dmg";
    // The bad checksum keeps a real checksum's 32-character form, so it differs from the served
    // file's only in value.
    ASSERT_EQ(description.mChecksum.size(), 32u);
    EXPECT_NE(description.mChecksum, Check::ComputeChecksum(served));
    EXPECT_EQ(Download(description, mFolder.Path() / "bad.dmg"),
              DownloaderBackgrounder::kDownloadFailed);
}

}  // namespace
