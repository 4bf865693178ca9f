#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "support/LogCapture.h"
#include "support/TestBundle.h"
#include "updatemanager/src/scanner/FileVersionFinder.h"
#include "updatemanager/src/scanner/RegKeyVersionFinder.h"
#include "updatemanager/src/scanner/VersionFinderSet.h"

namespace Norvane::UpdateManager
{
namespace
{

using Testing::LogCapture;
using Testing::ScopedEnvironment;
using Testing::TempFolder;

const char* const kDidNotFind = "VersionFinderSet: Didn't find any version number.";

TEST(ReplaceKnownLocation, ReplacesOnlyALeadingKnownTag)
{
    const ScopedEnvironment home("HOME", std::string("/home/tester"));
    const std::pair<std::string, std::string> cases[] = {
        {"<pf64>/Applications/Some.app", "/Applications/Some.app"},
        {"<pf86>/Applications/Some.app", "/Applications/Some.app"},
        {"<data>Audio/Plug-Ins", "/Library/Audio/Plug-Ins"},
        {"<user>Music", "/home/tester/Music"},
        {"<user>", "/home/tester/"},
        {"<PF64>/Applications/Some.app", "<PF64>/Applications/Some.app"},
        {"<tmp>/x", "<tmp>/x"},
        {"<data", "<data"},
        {"<data>>x", "/Library/>x"},
        {"~/Music", "~/Music"},
        {"/Applications/<data>x", "/Applications/<data>x"},
        {" <data>x", " <data>x"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases)
    {
        EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation(path), expected) << "path " << path;
    }
}

TEST(ReplaceKnownLocation, UserTagWithoutHomeKeepsTilde)
{
    const ScopedEnvironment home("HOME", std::nullopt);
    EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation("<user>Music"), "~/Music");
    EXPECT_EQ(FileVersionFinder("<user>Music").GetPath(), boost::filesystem::path("~/Music"));
}

TEST(FileVersionFinder, NotInstalledWhenNothingIsAtThePath)
{
    TempFolder folder;
    const std::string paths[] = {
        (folder.Path() / "Missing.app").string(),
        (folder.Path() / "Missing" / "Deeper.app").string(),
        // Too long a name: asking for its status fails with an error, not with "not found".
        (folder.Path() / std::string(300, 'n')).string(),
        "",
    };
    for (const std::string& path : paths)
    {
        std::string version = "untouched";
        bool installed = true;
        EXPECT_FALSE(FileVersionFinder(path).Get(version, installed)) << path;
        EXPECT_FALSE(installed) << path;
        EXPECT_EQ(version, "untouched") << path;
    }
}

TEST(FileVersionFinder, InstalledWithoutVersionWhenNotABundle)
{
    TempFolder folder;
    Testing::WriteFile(folder.Path() / "plain.txt", "text");
    boost::filesystem::create_directories(folder.Path() / "Folder.app" / "Contents");
    for (const char* name : {"plain.txt", "Folder.app"})
    {
        std::string version = "untouched";
        bool installed = false;
        EXPECT_FALSE(FileVersionFinder((folder.Path() / name).string()).Get(version, installed))
            << name;
        EXPECT_TRUE(installed) << name;
        EXPECT_EQ(version, "untouched") << name;
    }
}

TEST(FileVersionFinder, ReadsBundleBehindPlaceholderAndLogsIt)
{
    TempFolder folder;
    const boost::filesystem::path bundle = folder.Path() / "Product.app";
    Testing::WriteXmlBundle(bundle, "3.04.5");
    const ScopedEnvironment home("HOME", folder.Path().string());
    const FileVersionFinder finder("<user>Product.app");
    ASSERT_EQ(finder.GetPath(), bundle);

    LogCapture capture({"update_manager"});
    std::string version;
    bool installed = false;
    EXPECT_TRUE(finder.Get(version, installed));
    EXPECT_TRUE(installed);
    EXPECT_EQ(version, "3.4.5");
    const auto lines = Testing::ParseLogLines(capture.Stop());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "debug");
    EXPECT_EQ(lines[0].message,
              "FileVersion: Found version 3.4.5 for item \"" + bundle.string() + "\"");
}

TEST(RegKeyVersionFinder, SplitsKeyAtLastSeparatorAndNeverFinds)
{
    struct Case
    {
        std::wstring key;
        std::wstring path;
        std::wstring leaf;
    };
    const Case cases[] = {
        {L"SOFTWARE/Maker/Product", L"SOFTWARE/Maker", L"Product"},
        {L"SOFTWARE\\Maker\\Product", L"SOFTWARE\\Maker", L"Product"},
        {L"SOFTWARE\\Maker/Product\\Version", L"SOFTWARE\\Maker/Product", L"Version"},
        {L"Product", L"Product", L"Product"},
        {L"/Product", L"", L"Product"},
        {L"SOFTWARE/", L"SOFTWARE", L""},
        {L"", L"", L""},
    };
    for (const Case& entry : cases)
    {
        const RegKeyVersionFinder finder(entry.key, L"InstallPath", L"");
        EXPECT_EQ(finder.GetKeyPath(), entry.path);
        EXPECT_EQ(finder.GetKeyLeaf(), entry.leaf);
        EXPECT_EQ(finder.GetSecondString(), L"InstallPath");
        EXPECT_EQ(finder.GetThirdString(), L"");
    }

    const RegKeyVersionFinder finder(L"SOFTWARE/Maker", L"Version", L"Third");
    EXPECT_EQ(finder.GetThirdString(), L"Third");
    std::string version = "untouched";
    bool installed = true;
    EXPECT_FALSE(finder.Get(version, installed));
    EXPECT_FALSE(installed);
    EXPECT_EQ(version, "untouched");
}

// Answers with fixed results and counts how often it is asked.
class FixedFinder : public VersionFinder
{
public:
    FixedFinder(bool found, bool installed, std::string version, int& calls)
        : mFound(found), mInstalled(installed), mVersion(std::move(version)), mCalls(calls)
    {
    }
    bool Get(std::string& version, bool& installed) const override
    {
        ++mCalls;
        installed = mInstalled;
        if (!mVersion.empty())
        {
            version = mVersion;
        }
        return mFound;
    }

private:
    bool mFound;
    bool mInstalled;
    std::string mVersion;
    int& mCalls;
};

class VersionFinderSetTest : public testing::Test
{
protected:
    VersionFinderSetTest()
    {
        Testing::WriteFile(Path("plain.txt"), "text");
        Testing::WriteXmlBundle(Path("Two.app"), "2.0.0");
        Testing::WriteBinaryBundle(Path("Partial.app"), "1.2.3.x");
    }

    std::string Path(const char* name) const { return (mFolder.Path() / name).string(); }

    void AddFile(VersionFinderSet& set, const char* name) const
    {
        set.AddFinder(std::make_unique<FileVersionFinder>(Path(name)));
    }

    struct Result
    {
        bool found;
        std::string version;
        bool installed;
        std::vector<Testing::LogLine> lines;
    };

    static Result Run(const VersionFinderSet& set)
    {
        LogCapture capture({"update_manager"});
        Result result{false, "previous", true, {}};
        result.found = set.Get(result.version, result.installed);
        result.lines = Testing::ParseLogLines(capture.Stop());
        return result;
    }

    TempFolder mFolder;
};

TEST_F(VersionFinderSetTest, FirstRuleThatFindsAVersionWins)
{
    VersionFinderSet set;
    AddFile(set, "Missing.app");
    AddFile(set, "Two.app");
    int laterCalls = 0;
    set.AddFinder(std::make_unique<FixedFinder>(true, true, "9.9.9", laterCalls));
    set.AddFinder(nullptr);
    EXPECT_EQ(set.GetFinderCount(), 3u);

    const Result result = Run(set);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.version, "2.0.0");
    EXPECT_TRUE(result.installed);
    EXPECT_EQ(laterCalls, 0);
    for (const Testing::LogLine& line : result.lines)
    {
        EXPECT_NE(line.message, kDidNotFind);
    }
}

TEST_F(VersionFinderSetTest, WithoutVersionReportsUnknownOrNotInstalled)
{
    struct Case
    {
        const char* name;
        std::vector<const char*> files;  // "regkey" stands for a registry rule
        std::string version;
        bool installed;
    };
    const Case cases[] = {
        {"empty set", {}, VersionFinder::kNotInstalled, false},
        {"all missing", {"Missing.app", "Gone/Other.app"}, VersionFinder::kNotInstalled, false},
        {"registry only", {"regkey"}, VersionFinder::kNotInstalled, false},
        {"plain file", {"plain.txt"}, VersionFinder::kUnknownVersion, true},
        {"plain file, then missing",
         {"plain.txt", "Missing.app"},
         VersionFinder::kUnknownVersion,
         true},
        {"missing, then plain file",
         {"Missing.app", "plain.txt"},
         VersionFinder::kUnknownVersion,
         true},
        // The failing fourth part leaves the three numbers read before it.
        {"partial version", {"Partial.app", "Missing.app"}, "1.2.3", true},
    };
    for (const Case& entry : cases)
    {
        VersionFinderSet set;
        for (const char* file : entry.files)
        {
            if (std::string(file) == "regkey")
            {
                set.AddFinder(std::make_unique<RegKeyVersionFinder>(L"Key/Leaf", L"Value", L""));
            }
            else
            {
                AddFile(set, file);
            }
        }
        const Result result = Run(set);
        EXPECT_FALSE(result.found) << entry.name;
        EXPECT_EQ(result.version, entry.version) << entry.name;
        EXPECT_EQ(result.installed, entry.installed) << entry.name;
        ASSERT_EQ(result.lines.size(), 1u) << entry.name;
        EXPECT_EQ(result.lines[0].level, "debug");
        EXPECT_EQ(result.lines[0].message, kDidNotFind);
    }
}

}  // namespace
}  // namespace Norvane::UpdateManager
