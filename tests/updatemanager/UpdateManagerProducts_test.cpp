/*
 * Tests how UpdateManager sets itself up and how it fills in product descriptions. The setup
 * checks cover the scheme added to the production server, the download directory taken from HOME,
 * and the installer file name taken from a URL. Registration is checked through AddProduct and
 * ProcessProductInfo: offline, online, against a closed port, against a rejected address and
 * against bad answers. Most tests use the ManagerTest fixture, which queues ScriptedResponse
 * answers on a local server, records events in mRecorder as "changed sku type: status" and "list",
 * and ends the manager through EndManagerAndStop so that the captured log can be checked.
 */
#include <Poco/Net/ServerSocket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ManagerFixture.h"
#include "support/LogCapture.h"

namespace Norvane::UpdateManager
{
namespace
{

using Testing::Count;
using testing::ElementsAre;
using testing::HasSubstr;
using Testing::kKey;
using Testing::LogCapture;
using Testing::ManagerTest;
using testing::Not;
using Testing::ScopedEnvironment;
using Testing::ScriptedResponse;

// Tests prefix this text with the level column ("| error  | "), so the leading space is part of
// the exact match.
const std::string kInvalidResponse =
    " Could not get product information for myproduct: invalid response (no response or invalid "
    "json format\n";

// The production server fixed at build time is asked over HTTPS unless the maker wrote the
// scheme out.
TEST(UpdateManagerSetup, ProductionServerIsAskedOverHttpsUnlessHttpIsWritten)
{
    const std::pair<const char*, const char*> cases[] = {
        {"resources.maker.example", "https://resources.maker.example"},
        {"resources.maker.example:8080", "https://resources.maker.example:8080"},
        {"http://resources.maker.example:8080", "http://resources.maker.example:8080"},
        {"HTTPS://resources.maker.example", "HTTPS://resources.maker.example"},
        {"httpserver.example", "https://httpserver.example"},
    };
    for (const auto& [configured, asked] : cases)
    {
        EXPECT_EQ(ProductionServer(configured), asked) << configured;
    }
}

TEST(UpdateManagerSetup, DownloadDirectoryFromHomeAndFilesFromUrls)
{
    {
        // With HOME unset, the directory keeps a literal "~" instead of failing.
        const ScopedEnvironment home("HOME", std::nullopt);
        const UpdateManager manager("", "server", UpdateManager::kNativePlatform);
        EXPECT_EQ(manager.GetDownloadDirectory(), "~/Downloads/");
    }
    const ScopedEnvironment home("HOME", std::string("/Users/u"));
    UpdateManager manager("", "server", UpdateManager::kNativePlatform);
    EXPECT_EQ(manager.GetDownloadDirectory(), "/Users/u/Downloads/");

    struct Case
    {
        const char* directory;
        const char* url;
        const char* file;
    };
    // The file is the directory joined with everything after the URL's last slash, query included.
    // An empty URL, or one ending in a slash, gives the directory itself. A directory without a
    // trailing slash gets one ("/tmp/d" + "x.dmg" gives "/tmp/d/x.dmg"), and "~" is never
    // expanded.
    const Case cases[] = {
        {"/Users/u/Downloads/", "http://host/a/Setup.dmg", "/Users/u/Downloads/Setup.dmg"},
        {"/Users/u/Downloads/", "", "/Users/u/Downloads/"},
        {"/Users/u/Downloads/", "http://host/a/", "/Users/u/Downloads/"},
        {"/Users/u/Downloads/", "Setup.dmg", "/Users/u/Downloads/Setup.dmg"},
        {"/Users/u/Downloads/", "http://host/a/b.dmg?x=1", "/Users/u/Downloads/b.dmg?x=1"},
        {"/tmp/d", "http://host/x.dmg", "/tmp/d/x.dmg"},
        {"~/dl/", "http://host/x.dmg", "~/dl/x.dmg"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(manager.SetDownloadDirectory(c.directory));
        EXPECT_EQ(manager.GetDownloadDirectory(), c.directory);
        EXPECT_EQ(manager.GetOutputFileFromUrl(c.url).string(), c.file) << c.url;
    }
}

TEST(UpdateManagerSetup, UnknownProductThrowsTheExpectedText)
{
    const UpdateManager manager("", "server", UpdateManager::kNativePlatform);
    try
    {
        manager.GetProduct("none", "soft");
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& error)
    {
        // GetProduct looks the key up with map::at, so an unknown key throws std::out_of_range
        // carrying the standard library's own message.
        EXPECT_STREQ(error.what(), "map::at:  key not found");
    }
    EXPECT_TRUE(manager.GetProducts().empty());
}

TEST_F(ManagerTest, AddProductOfflineSetsTheKeyFieldsOnly)
{
    // Offline mode: AddProduct sends no request, so only the key fields, a blank installer with
    // status unknown, and a downloader are set.
    mManager->SetOnlineMode(false);
    mManager->AddProduct("myproduct", "soft", "0.0");

    const ProductModel& product = mManager->GetProduct(kKey);
    EXPECT_EQ(product.mSku, "myproduct");
    EXPECT_EQ(product.mType, "soft");
    EXPECT_EQ(product.mLocalVersion, "0.0");
    EXPECT_EQ(product.mName, "");
    EXPECT_EQ(product.mVersion, "");
    EXPECT_EQ(product.mUrl, "");
    EXPECT_TRUE(product.mInstaller.IsInitialized());
    EXPECT_EQ(product.mInstaller.GetStatus(), kUnknown);
    EXPECT_NE(product.mDownloader, nullptr);
    EXPECT_TRUE(mServer.GetRequests().empty());
    // A new product gives one change event for its first status, then one list event.
    EXPECT_THAT(mRecorder.mEvents, ElementsAre("changed myproduct soft: unknown", "list"));
}

TEST_F(ManagerTest, AddProductOnlineTakesTheServersDescription)
{
    mServer.Enqueue(Answer("2.0", "installer"));
    mManager->AddProduct(kKey, "0.0");

    const ProductModel& product = mManager->GetProduct(kKey);
    EXPECT_EQ(product.mName, "Product");
    EXPECT_EQ(product.mVersion, "2.0");
    // The size is the length of the body "installer" (9 bytes), and the checksum is its MD5.
    EXPECT_EQ(product.mSize, 9u);
    EXPECT_EQ(product.mChecksum, Testing::Md5("installer"));
    EXPECT_EQ(product.mInstaller.GetDownloadURL(), InstallerUrl());
    // The installer's file name comes from its URL, placed in the fixture's download directory.
    EXPECT_EQ(product.mInstaller.GetFile(), Downloads() / "Product.dmg");
    EXPECT_EQ(product.mInstaller.GetStatus(), kUpdateNeeded);
    ASSERT_EQ(mServer.GetRequests().size(), 1u);
    // The query path is built as /api/resources/<type>/<sku>/mac/latest.
    EXPECT_EQ(mServer.GetRequests()[0].mUri, "/api/resources/soft/myproduct/mac/latest");
    EXPECT_THAT(mRecorder.mEvents, ElementsAre("changed myproduct soft: update needed", "list"));

    // A second registration refreshes: no new ProductChangedEvent, since nothing changed state.
    mServer.Enqueue(Answer("2.0", "installer"));
    // The same key with local version 2.0 now equals the latest release, so the recomputed status
    // is up-to-date.
    mManager->AddProduct(kKey, "2.0");
    EXPECT_EQ(Status(), kUpToDate);
    // mEvents[0] and [1] came from the first registration, so Since(2) shows only this call's
    // events.
    EXPECT_THAT(mRecorder.Since(2), ElementsAre("list"));
}

TEST_F(ManagerTest, FailedConnectionEndsThePassButEveryRecordGetsItsKey)
{
    std::uint16_t closedPort = 0;
    {
        // Binding to port 0 gets a free port. The socket closes at the end of the block, which
        // leaves a port nobody listens on.
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = socket.address().port();
    }
    CreateManager("127.0.0.1:" + std::to_string(closedPort));
    LogCapture capture({"update_manager", "web"}, ELogLevel::kInfo);
    const std::map<ProductKey, std::string> versions{
        {{"a", "soft"}, "1.0"}, {{"b", "soft"}, "2.0"}, {{"c", "firmware"}, "3.0"}};
    // All three records are created with their key and local version even though the first
    // connection fails. The pass then stops: one connection error and one "Could not connect" line
    // are logged, no per-product line appears, and no event fires.
    mManager->ProcessProductInfo(versions);
    EXPECT_EQ(mManager->GetProducts().size(), 3u);
    for (const auto& [key, version] : versions)
    {
        const ProductModel& product = mManager->GetProduct(key);
        EXPECT_EQ(product.mSku, key.first);
        EXPECT_EQ(product.mType, key.second);
        EXPECT_EQ(product.mLocalVersion, version);
        EXPECT_FALSE(product.mInstaller.IsInitialized()) << "ProcessProductInfo sets no installer";
    }
    EXPECT_TRUE(mRecorder.mEvents.empty());
    const std::string log = EndManagerAndStop(capture);

    EXPECT_EQ(Count(log, "| Error connecting to "), 1u) << log;
    EXPECT_EQ(Count(log, "| error  |  Could not connect to resources server.\n"), 1u) << log;
    EXPECT_THAT(log, Not(HasSubstr("Could not get product information")));
}

TEST_F(ManagerTest, BadAnswersKeepThePreviousDescription)
{
    ScriptedResponse notJson;
    notJson.mBody = "{\"total\": 1, \"resources\": [";
    ScriptedResponse serverError;
    serverError.mStatus = 500;
    serverError.mBody = "{}";
    ScriptedResponse badEnvelope = Answer("3.0", "x");
    // 11 is the length of "\"total\":\"1\"". Saying 2 while one resource follows makes the
    // envelope invalid while the JSON stays well formed.
    badEnvelope.mBody.replace(badEnvelope.mBody.find("\"total\":\"1\""), 11, "\"total\":\"2\"");
    // A well-formed answer describing another SKU, so the envelope passes but the description is
    // rejected for myproduct.
    const ScriptedResponse otherSku = Answer("other", "3.0", InstallerUrl(), "x");

    struct Case
    {
        const char* name;
        ScriptedResponse answer;
        std::string message;
    };
    // Transport and JSON failures are logged as errors, while envelope and description failures
    // are logged as warnings. In every case the earlier description and status survive and only
    // the local version takes the new value 1.5.
    const Case cases[] = {
        {"invalid json", notJson, "| error  | " + kInvalidResponse},
        {"server error", serverError, "| error  | " + kInvalidResponse},
        {"invalid envelope", badEnvelope,
         "| warning |  Could not get product information for myproduct: invalid resource data\n"},
        {"invalid description", otherSku,
         "| warning |  Could not get product information for myproduct: invalid description "
         "data\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh manager per case, so each captured log holds only that case's lines.
        CreateManager(mServer.GetAddress());
        LogCapture capture({"update_manager"});
        mServer.Enqueue(Answer("2.0", "installer"));
        mManager->AddProduct(kKey, "0.0");
        EXPECT_EQ(mManager->GetProduct(kKey).mVersion, "2.0");
        mServer.Enqueue(c.answer);
        mManager->AddProduct(kKey, "1.5");
        const ProductModel& product = mManager->GetProduct(kKey);
        EXPECT_EQ(product.mVersion, "2.0");
        EXPECT_EQ(product.mName, "Product");
        EXPECT_EQ(product.mLocalVersion, "1.5");
        EXPECT_EQ(product.mInstaller.GetStatus(), kUpdateNeeded);
        const std::string log = EndManagerAndStop(capture);
        EXPECT_THAT(log, HasSubstr(c.message));
    }
}

TEST_F(ManagerTest, RejectedServerAddressIsAFailedRequestForEveryProduct)
{
    // A port that is not a number fails before any connection is made. Unlike the closed port,
    // each product is then reported on its own and the pass goes on to the next one.
    CreateManager("127.0.0.1:notaport");
    LogCapture capture({"update_manager"});
    EXPECT_NO_THROW(
        mManager->ProcessProductInfo({{{"myproduct", "soft"}, "1.0"}, {{"other", "soft"}, "1.0"}}));
    EXPECT_EQ(mManager->GetProducts().size(), 2u);
    const std::string log = EndManagerAndStop(capture);
    EXPECT_EQ(Count(log, kInvalidResponse), 1u) << log;
    EXPECT_EQ(Count(log, " Could not get product information for other: invalid response"), 1u);
    EXPECT_THAT(log, Not(HasSubstr("Could not connect")));
}

TEST_F(ManagerTest, LogDataWritesOnlyAtDebug)
{
    struct Case
    {
        const char* name;
        const char* category;
        ELogLevel level;
        // 2 means one dump from AddProduct and one from the explicit LogData call.
        std::size_t dumps;  // LogData runs in AddProduct and once more below
    };
    // Only an update_manager entry at debug level produces dumps. A debug entry for another
    // category gives none.
    const Case cases[] = {
        {"no entry for update_manager", "web", ELogLevel::kDebug, 0},
        {"info", "update_manager", ELogLevel::kInfo, 0},
        {"notice", "update_manager", ELogLevel::kNotice, 0},
        {"debug", "update_manager", ELogLevel::kDebug, 2},
    };
    // The exact dump for local version 1.0 against the latest 2.0, whose status is update needed.
    const std::string dump =
        "| debug  | Data for Product:\n"
        "  URL:            " +
        InstallerUrl() +
        "\n"
        "  SKU:            myproduct\n"
        "  Type:           soft\n"
        "  Local version:  1.0\n"
        "  Latest Version: 2.0\n"
        "  Installer File: " +
        (Downloads() / "Product.dmg").string() +
        "\n"
        "  Status:         update needed\n";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CreateManager(mServer.GetAddress());
        LogCapture capture({c.category}, c.level);
        mServer.Enqueue(Answer("2.0", "installer"));
        mManager->AddProduct(kKey, "1.0");
        mManager->LogData();
        const std::string log = EndManagerAndStop(capture);
        EXPECT_EQ(Count(log, "| debug  |   Local computed data:\n"), c.dumps) << log;
        EXPECT_EQ(Count(log, dump), c.dumps) << log;
        EXPECT_EQ(Count(log, "Data for "), c.dumps) << log;
    }
}

}  // namespace
}  // namespace Norvane::UpdateManager
