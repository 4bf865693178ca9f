#include "updatemanager/src/resources/ProductDescriptionFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <fstream>
#include <sstream>

#include "basictools/resources.h"
#include "support/LogCapture.h"

namespace
{

using Norvane::Testing::LogCapture;
using Norvane::UpdateManager::ProductDescription;
using Norvane::UpdateManager::ProductDescriptionFactory;
using ::testing::HasSubstr;
using ::testing::Not;

boost::property_tree::ptree Json(const std::string& text)
{
    std::istringstream stream(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

// The required keys, with the SKU "mysku"; extra members are appended.
std::string Properties(const std::string& extra = "")
{
    return R"({"product_sku": "mysku", "name": "My Product", "permalink": "http://h/p.dmg",
               "version": "2.1.0", "resources_site_link": "http://site")" +
           (extra.empty() ? std::string() : ", " + extra) + "}";
}

class ProductDescriptionFactoryTest : public ::testing::Test
{
protected:
    void SetUp() override { Norvane::Resources::getInstance()->SetResourcesFolder(""); }
    void TearDown() override
    {
        Norvane::Resources::getInstance()->SetResourcesFolder("");
        if (!mFolder.empty())
        {
            boost::filesystem::remove_all(mFolder);
        }
    }

    bool Create(const std::string& json, ProductDescription& description,
                const std::string& sku = "mysku")
    {
        return ProductDescriptionFactory().Create(sku, "soft", "0.0", Json(json), description);
    }

    boost::filesystem::path MakeFolder()
    {
        mFolder = boost::filesystem::temp_directory_path() /
                  boost::filesystem::unique_path("rn test-%%%%%%");
        boost::filesystem::create_directories(mFolder);
        return mFolder;
    }

    boost::filesystem::path mFolder;
};

TEST_F(ProductDescriptionFactoryTest, FillsEveryField)
{
    ProductDescription description;
    ASSERT_TRUE(Create(Properties(R"("links": {"product_page": {"href": "http://page"}},
        "platform_min_version": "10.12", "platform_max_version": "10.15",
        "platform_display_version": "macOS 10.12+", "size": "12345", "checksum": "abc",
        "other": "ignored")"),
                       description));
    EXPECT_EQ(description.mSku, "mysku");
    EXPECT_EQ(description.mType, "soft");
    EXPECT_EQ(description.mLocalVersion, "0.0");
    EXPECT_EQ(description.mName, "My Product");
    EXPECT_EQ(description.mUrl, "http://h/p.dmg");
    EXPECT_EQ(description.mVersion, "2.1.0");
    EXPECT_EQ(description.mProductPageUrl, "http://page");
    EXPECT_EQ(description.mPlatformMinVersion, "10.12");
    EXPECT_EQ(description.mPlatformMaxVersion, "10.15");
    EXPECT_EQ(description.mPlatformDisplayVersion, "macOS 10.12+");
    EXPECT_EQ(description.mSize, 12345u);
    EXPECT_EQ(description.mChecksum, "abc");
    EXPECT_EQ(description.mReleaseNotesUrl, "");
}

TEST_F(ProductDescriptionFactoryTest, SkuMustMatchExactly)
{
    LogCapture capture({"description"});
    ProductDescription description;
    EXPECT_FALSE(Create(Properties(), description, "MySku"));
    EXPECT_THAT(capture.Stop(), HasSubstr("Failed to find sku\n[LOG] ## sku = mysku\n"
                                          "[LOG] ## inSKU = MySku\n"));
    EXPECT_EQ(description.mSku, "");
    EXPECT_EQ(description.mName, "");
}

TEST_F(ProductDescriptionFactoryTest, ProductPageUrlSources)
{
    const struct
    {
        const char* json;
        bool ok;
        const char* page;
    } cases[] = {
        {R"({"product_sku": "mysku", "name": "n", "permalink": "p", "version": "1.0",
             "links": {"product_page": {"href": ""}}, "resources_site_link": "http://site"})",
         true, "http://site"},
        {R"({"product_sku": "mysku", "name": "n", "permalink": "p", "version": "1.0",
             "links": {"product_page": {"href": "http://page"}}})",
         true, "http://page"},
        {R"({"product_sku": "mysku", "name": "n", "permalink": "p", "version": "1.0",
             "links": {}, "resources_site_link": "http://site"})",
         true, "http://site"},
        {R"({"product_sku": "mysku", "name": "n", "permalink": "p", "version": "1.0"})", false, ""},
    };
    for (const auto& c : cases)
    {
        ProductDescription description;
        EXPECT_EQ(Create(c.json, description), c.ok) << c.json;
        if (c.ok)
        {
            EXPECT_EQ(description.mProductPageUrl, c.page) << c.json;
        }
    }
}

TEST_F(ProductDescriptionFactoryTest, MissingRequiredKeyLogsTheNode)
{
    for (const char* key : {"product_sku", "name", "permalink", "version"})
    {
        boost::property_tree::ptree properties = Json(Properties());
        properties.erase(key);
        LogCapture capture({"description"});
        ProductDescription description;
        EXPECT_FALSE(
            ProductDescriptionFactory().Create("mysku", "soft", "0.0", properties, description));
        EXPECT_THAT(capture.Stop(), HasSubstr(std::string("CreateNo such node (") + key + ")"));
    }
}

TEST_F(ProductDescriptionFactoryTest, SizeAndChecksumConversion)
{
    const struct
    {
        const char* extra;
        std::uint64_t size;
        const char* checksum;
    } cases[] = {
        {R"("size": 12345, "checksum": "d41d8cd98f00b204e9800998ecf8427e")", 12345,
         "d41d8cd98f00b204e9800998ecf8427e"},
        {R"("size": "12345  ")", 12345, ""},
        {R"("size": "123abc")", 0, ""},
        {R"("size": "")", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases)
    {
        ProductDescription description;
        ASSERT_TRUE(Create(Properties(c.extra), description)) << c.extra;
        EXPECT_EQ(description.mSize, c.size) << c.extra;
        EXPECT_EQ(description.mChecksum, c.checksum) << c.extra;
    }
}

TEST_F(ProductDescriptionFactoryTest, ReleaseNotesWithoutResourcesFolder)
{
    LogCapture capture({"description"});
    ProductDescription description;
    EXPECT_TRUE(Create(Properties(R"("release_notes_html": "<p>new</p>")"), description));
    EXPECT_THAT(capture.Stop(), HasSubstr("| Resources Folder not yet defined\n"));
    EXPECT_EQ(description.mReleaseNotesUrl, "");
}

TEST_F(ProductDescriptionFactoryTest, ReleaseNotesAreWrittenBelowResourcesFolder)
{
    const boost::filesystem::path folder = MakeFolder();
    Norvane::Resources::getInstance()->SetResourcesFolder(folder.string() + "/");
    const std::string notes = "<html>\r\nline one\nline two</html>";
    // A stale file is replaced.
    boost::filesystem::create_directory(folder / "temp");
    std::ofstream(folder / "temp" / "mysku.html") << std::string(200, 'x');

    LogCapture capture({"description"});
    ProductDescription description;
    boost::property_tree::ptree properties = Json(Properties());
    properties.put("release_notes_html", notes);
    ASSERT_TRUE(
        ProductDescriptionFactory().Create("mysku", "soft", "0.0", properties, description));
    EXPECT_THAT(capture.Stop(), Not(HasSubstr("error")));

    const boost::filesystem::path file = folder / "temp" / "mysku.html";
    std::ifstream written(file.string(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(written)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content, notes);
    // The blank of the folder name is encoded; "/" stays.
    std::string expected = "file://" + file.string();
    expected.replace(expected.find(' '), 1, "%20");
    EXPECT_EQ(description.mReleaseNotesUrl, expected);
}

TEST_F(ProductDescriptionFactoryTest, ReleaseNotesNeedAnExistingParent)
{
    const boost::filesystem::path folder = MakeFolder();
    // "<folder>/missing/temp": its parent does not exist, so nothing is written.
    Norvane::Resources::getInstance()->SetResourcesFolder((folder / "missing").string() + "/");
    ProductDescription description;
    EXPECT_TRUE(Create(Properties(R"("release_notes_html": "<p>x</p>")"), description));
    EXPECT_EQ(description.mReleaseNotesUrl, "");
    EXPECT_FALSE(boost::filesystem::exists(folder / "missing"));
}

TEST_F(ProductDescriptionFactoryTest, ReleaseNotesFileSystemErrorIsLoggedNotFatal)
{
    const boost::filesystem::path folder = MakeFolder();
    // "temp" cannot be created where a file of that name is in the way of the folder below it.
    std::ofstream(folder / "blocker") << "x";
    Norvane::Resources::getInstance()->SetResourcesFolder((folder / "blocker").string() + "/");
    LogCapture capture({"description"});
    ProductDescription description;
    EXPECT_TRUE(Create(Properties(R"("release_notes_html": "<p>x</p>",
                                     "checksum": "after")"),
                       description));
    const std::string log = capture.Stop();
    EXPECT_THAT(log, HasSubstr("| Create"));
    EXPECT_THAT(log,
                HasSubstr("\n[LOG] ## dest_dir = " + (folder / "blocker").string() + "/temp\n"));
    EXPECT_EQ(description.mReleaseNotesUrl, "");
    EXPECT_EQ(description.mChecksum, "after");
}

}  // namespace
