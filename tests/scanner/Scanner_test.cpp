#include "updatemanager/src/scanner/Scanner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/LogCapture.h"
#include "support/TestBundle.h"

namespace Norvane::UpdateManager
{
namespace
{

using Testing::LogCapture;
using Testing::LogLine;
using Testing::TempFolder;

using ScanResult = std::pair<ProductKey, std::string>;

std::vector<std::pair<std::string, std::string>> LevelsAndMessages(
    const std::vector<LogLine>& lines, const std::string& category = "update_manager")
{
    std::vector<std::pair<std::string, std::string>> result;
    for (const LogLine& line : lines)
    {
        if (line.category == category)
        {
            result.emplace_back(line.level, line.message);
        }
    }
    return result;
}

class ScannerTest : public testing::Test
{
protected:
    boost::filesystem::path WriteDefinition(const std::string& json) const
    {
        const boost::filesystem::path file = mFolder.Path() / "scanner.json";
        Testing::WriteFile(file, json);
        return file;
    }

    // Builds a scanner from the path and returns the log lines its construction wrote.
    std::vector<LogLine> Construct(const boost::filesystem::path& path,
                                   ELogLevel level = ELogLevel::kDebug)
    {
        LogCapture capture({"update_manager"}, level);
        mScanner = std::make_unique<Scanner>(path);
        return Testing::ParseLogLines(capture.Stop());
    }

    TempFolder mFolder;
    std::unique_ptr<Scanner> mScanner;
};

using Lines = std::vector<std::pair<std::string, std::string>>;

TEST_F(ScannerTest, EmptyPathIsAReadErrorAndScansFindNothing)
{
    const auto lines = Construct(boost::filesystem::path());
    EXPECT_EQ(LevelsAndMessages(lines),
              (Lines{{"error",
                      " Caught exception while parsing json file \"\": <unspecified file>: cannot "
                      "open file"}}));
    EXPECT_FALSE(mScanner->IsInitialized());
    EXPECT_TRUE(mScanner->Scan().empty());
    EXPECT_EQ(mScanner->Scan("SKU1"), ScanResult({"SKU1", "soft"}, "not_installed"));
}

TEST_F(ScannerTest, UnusableFilesLeaveItUninitialised)
{
    const boost::filesystem::path missing = mFolder.Path() / "absent.json";
    auto lines = Construct(missing);
    EXPECT_EQ(LevelsAndMessages(lines),
              (Lines{{"warning",
                      "Could not find scanner definition file: \"" + missing.string() + "\""}}));
    EXPECT_FALSE(mScanner->IsInitialized());

    // Not JSON, and a folder, which opens but fails when read.
    for (const boost::filesystem::path& path : {WriteDefinition("{\"scanner\": ["), mFolder.Path()})
    {
        lines = Construct(path);
        ASSERT_EQ(lines.size(), 1u) << path;
        EXPECT_EQ(lines[0].level, "error");
        const std::string prefix =
            " Caught exception while parsing json file \"" + path.string() + "\": ";
        EXPECT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0].message;
        EXPECT_GT(lines[0].message.size(), prefix.size()) << lines[0].message;
        EXPECT_FALSE(mScanner->IsInitialized()) << path;
    }

    // Asking for the status of a too long name fails with an error: no message.
    lines = Construct(mFolder.Path() / std::string(300, 'n'));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(mScanner->IsInitialized());
    EXPECT_TRUE(mScanner->Scan().empty());
}

TEST_F(ScannerTest, FileWithoutScannerNodeIsInitialisedAndEmpty)
{
    const auto lines = Construct(WriteDefinition("{\"products\": []}"));
    EXPECT_EQ(LevelsAndMessages(lines),
              (Lines{{"error",
                      "'scanner' node not found in scanner definition file: No such node "
                      "(scanner)"}}));
    EXPECT_TRUE(mScanner->IsInitialized());
    EXPECT_TRUE(mScanner->Scan().empty());
}

TEST_F(ScannerTest, BadProductEntriesAreSkippedWithTheirName)
{
    const auto lines = Construct(WriteDefinition(R"({"scanner": [
        {"name": "No Sku", "rules": [{"file": "/a"}]},
        {"sku": "NONAME", "rules": [{"file": "/a"}]},
        {"name": "No Rules", "sku": "NORULES"},
        {"name": "Good", "sku": "GOOD", "rules": [{"file": "/a"}]}
    ]})"));
    EXPECT_EQ(
        LevelsAndMessages(lines),
        (Lines{
            {"warning", "Bad scanner definition for product 'No Sku': No such node (sku)"},
            {"warning", "Bad scanner definition for product '': No such node (name)"},
            {"warning", "Bad scanner definition for product 'No Rules': No such node (rules)"},
            {"info", "1 scan rules to find GOOD"},
        }));
    EXPECT_TRUE(mScanner->IsInitialized());
    EXPECT_TRUE(mScanner->HasDefinition("GOOD"));
    for (const char* sku : {"NONAME", "NORULES", ""})
    {
        EXPECT_FALSE(mScanner->HasDefinition(sku)) << sku;
    }
}

TEST_F(ScannerTest, BadRulesAreSkippedAndOnlyTheFirstMemberCounts)
{
    const auto lines = Construct(WriteDefinition(R"({"scanner": [
        {"name": "Rules", "sku": "RULES", "rules": [
            {"regkey": ["SOFTWARE/Maker"]},
            {"regkey": ["a", "b", "c", "d"]},
            {"regkey": "text"},
            {"registry": "x"},
            {"file": "/nonexistent", "regkey": ["k", "v"]},
            {"regkey": ["k", "v"], "file": "/nonexistent"},
            {"regkey": ["k", "v", "w"]},
            {},
            "plain"
        ]},
        {"name": "All Bad", "sku": "BAD", "rules": [{"unknown": "/x"}]}
    ]})"));
    const std::string missing =
        "Missing a string in RegkeyVersionFinder definition in json 'regkey'";
    const std::string unknownRegkey = "Could not add Unknown Rule 'regkey'";
    EXPECT_EQ(LevelsAndMessages(lines), (Lines{
                                            {"warning", missing},
                                            {"warning", unknownRegkey},
                                            {"warning", missing},
                                            {"warning", unknownRegkey},
                                            {"warning", missing},
                                            {"warning", unknownRegkey},
                                            {"warning", "Could not add Unknown Rule 'registry'"},
                                            {"info", "3 scan rules to find RULES"},
                                            {"warning", "Could not add Unknown Rule 'unknown'"},
                                            {"info", "0 scan rules to find BAD"},
                                        }));
    EXPECT_TRUE(mScanner->HasDefinition("BAD"));
    EXPECT_EQ(mScanner->Scan("BAD"), ScanResult({"BAD", "soft"}, "not_installed"));
    EXPECT_EQ(mScanner->Scan("RULES"), ScanResult({"RULES", "soft"}, "not_installed"));
}

// Two real application bundles, one found through "<user>", a SKU defined twice, a present
// product without a bundle and one that only has a registry rule.
TEST_F(ScannerTest, ScanReportsInstalledVersionsOrderedBySku)
{
    const boost::filesystem::path apps = mFolder.Path() / "Applications";
    Testing::WriteXmlBundle(apps / "Alpha.app", "1.4.0");
    Testing::WriteXmlBundle(apps / "AlphaNew.app", "2.0.0");
    Testing::WriteBinaryBundle(mFolder.Path() / "Zeta.app", "10.0.2.77");
    Testing::WriteFile(apps / "plain.txt", "text");
    const std::string appsText = apps.string();
    const auto definition = WriteDefinition(R"({"scanner": [
        {"name": "Zeta", "sku": "ZETA", "rules": [{"file": "<user>Zeta.app"}]},
        {"name": "Alpha", "sku": "ALPHA", "rules": [{"file": ")" +
                                            appsText + R"(/Alpha.app"}]},
        {"name": "Plain", "sku": "PLAIN", "rules": [{"file": ")" +
                                            appsText + R"(/plain.txt"}]},
        {"name": "Registry", "sku": "REG", "rules": [{"regkey": ["SOFTWARE/Maker", "Version"]}]},
        {"name": "Alpha again", "sku": "ALPHA", "rules": [
            {"file": ")" + appsText + R"(/AlphaNew.app"}]}
    ]})");
    const Testing::ScopedEnvironment home("HOME", mFolder.Path().string());
    const auto loadLines = Construct(definition);
    EXPECT_EQ(LevelsAndMessages(loadLines), (Lines{
                                                {"info", "1 scan rules to find ZETA"},
                                                {"info", "1 scan rules to find ALPHA"},
                                                {"info", "1 scan rules to find PLAIN"},
                                                {"info", "1 scan rules to find REG"},
                                                {"info", "2 scan rules to find ALPHA"},
                                            }));
    ASSERT_TRUE(mScanner->IsInitialized());

    LogCapture capture({"update_manager", "timing"}, ELogLevel::kInfo);
    const std::map<ProductKey, std::string> versions = mScanner->Scan();
    const auto lines = Testing::ParseLogLines(capture.Stop());
    using Entries = std::vector<std::pair<ProductKey, std::string>>;
    const Entries expected = {
        {{"ALPHA", "soft"}, "1.4.0"},
        {{"PLAIN", "soft"}, "unknown"},
        {{"REG", "soft"}, "not_installed"},
        {{"ZETA", "soft"}, "10.0.2.77"},
    };
    EXPECT_EQ(Entries(versions.begin(), versions.end()), expected);
    EXPECT_EQ(LevelsAndMessages(lines), (Lines{{"info", "Complete Scan"}}));
    const auto timing = LevelsAndMessages(lines, "timing");
    ASSERT_EQ(timing.size(), 1u);
    EXPECT_EQ(timing[0].first, "notice");
    EXPECT_EQ(timing[0].second.rfind("Complete Scan : ", 0), 0u) << timing[0].second;
    EXPECT_EQ(timing[0].second.substr(timing[0].second.size() - 3), " ms");
}

TEST_F(ScannerTest, ScanOfOneSkuLogsSearchAndResult)
{
    Testing::WriteXmlBundle(mFolder.Path() / "Product.app", "5.6.7");
    Construct(WriteDefinition(R"({"scanner": [{"name": "Product", "sku": "PROD", "rules": [
        {"file": ")" + (mFolder.Path() / "Product.app").string() +
                              R"("}]}]})"));

    struct Case
    {
        std::string sku;
        std::string version;
    };
    for (const Case& entry : {Case{"PROD", "5.6.7"}, Case{"OTHER", "not_installed"}})
    {
        LogCapture capture({"update_manager"}, ELogLevel::kInfo);
        EXPECT_EQ(mScanner->Scan(entry.sku), ScanResult({entry.sku, "soft"}, entry.version));
        EXPECT_EQ(LevelsAndMessages(Testing::ParseLogLines(capture.Stop())),
                  (Lines{{"info", "Searching for " + entry.sku},
                         {"info", "Searching for Found " + entry.sku + "/" + entry.version}}));
    }
}

}  // namespace
}  // namespace Norvane::UpdateManager
