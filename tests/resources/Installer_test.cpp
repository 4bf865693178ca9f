#include "updatemanager/src/resources/Installer.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <optional>

#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace Norvane::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;
using Testing::ReadFile;

class InstallerTest : public testing::Test
{
protected:
    void SetUp() override { mFile = mDir / "Product.dmg"; }

    static void WriteFile(const fs::path& path, const std::string& content)
    {
        fs::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::path Confirm() const { return fs::path(mFile.string() + ".confirm"); }

    Testing::TempFolder mFolder{"installer-test"};
    const fs::path& mDir = mFolder.Path();
    fs::path mFile;
};

TEST_F(InstallerTest, StatusFromVersionsFileAndConfirmFile)
{
    const std::string thousand(1000, 'x');
    struct Case
    {
        const char* name;
        std::optional<std::string> file;     // installer file content, none: absent
        std::optional<std::string> confirm;  // confirm file content, none: absent
        const char* installed;
        const char* latest;
        UpdateStatus expected;
        std::uint64_t startingPosition;
        bool confirmKept;
        const char* logged;  // a text the update_manager log must hold, or null
    };
    const Case cases[] = {
        {"latest empty", thousand, "{\"size\": \"1000\"}", "1.0", "", kUnknown, 0, true, nullptr},
        {"latest unparsable", std::nullopt, std::nullopt, "1.0", "x.y", kUnknown, 0, false,
         nullptr},
        {"installed equals latest", thousand, "{\"size\": \"5\"}", "2.0.1", "2.0.1", kUpToDate, 0,
         true, nullptr},
        {"installed newer", std::nullopt, std::nullopt, "3.0", "2.9.9", kUpToDate, 0, false,
         nullptr},
        {"no file, confirm stays", std::nullopt, "{\"size\": \"1000\"}", "0.0", "2.0",
         kUpdateNeeded, 0, true, nullptr},
        {"file without confirm", thousand, std::nullopt, "0.0", "2.0", kDownloadPaused, 1000, false,
         nullptr},
        {"confirmed as string", thousand, "{\"size\": \"1000\", \"checksum\": \"zz\"}", "0.0",
         "2.0", kInstallerAvailable, 0, true, nullptr},
        {"confirmed as number", thousand, "{\"size\": 1000}", "0.0", "2.0", kInstallerAvailable, 0,
         true, nullptr},
        {"other size", thousand, "{\"size\": \"999\"}", "0.0", "2.0", kDownloadPaused, 1000, false,
         nullptr},
        {"size missing", thousand, "{\"checksum\": \"abc\"}", "0.0", "2.0", kDownloadPaused, 1000,
         false, nullptr},
        {"size not a number", thousand, "{\"size\": \"10x\"}", "0.0", "2.0", kDownloadPaused, 1000,
         false, nullptr},
        {"invalid json", thousand, "{\"size\": ", "0.0", "2.0", kDownloadPaused, 1000, false,
         "Error reading confirm file "},
        {"empty installer", "", "{\"size\": \"0\"}", "0.0", "2.0", kDownloadPaused, 0, false,
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(mFile);
        fs::remove(Confirm());
        if (c.file)
        {
            WriteFile(mFile, *c.file);
        }
        if (c.confirm)
        {
            WriteFile(Confirm(), *c.confirm);
        }
        Testing::LogCapture capture({"update_manager"});
        Installer installer("http://host/Product.dmg", mFile, kUnknown, c.installed, c.latest);
        const std::string log = capture.Stop();
        EXPECT_TRUE(installer.IsInitialized());
        EXPECT_EQ(installer.GetStatus(), c.expected) << ToString(installer.GetStatus());
        EXPECT_EQ(installer.GetStartingPosition(), c.startingPosition);
        EXPECT_EQ(fs::exists(Confirm()), c.confirmKept && c.confirm.has_value());
        EXPECT_EQ(fs::exists(mFile), c.file.has_value());
        if (c.logged != nullptr)
        {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

TEST_F(InstallerTest, DownloadInProgressOnlyResetsTheStartingPosition)
{
    WriteFile(mFile, "12345");
    Installer installer("u", mFile, kUnknown, "0.0", "2.0");
    ASSERT_EQ(installer.GetStartingPosition(), 5u);
    installer.SetStatus(kDownloadInProgress);
    installer.ComputeStatus("0.0", "");
    EXPECT_EQ(installer.GetStatus(), kDownloadInProgress);
    EXPECT_EQ(installer.GetStartingPosition(), 0u);
}

TEST_F(InstallerTest, DefaultsAndAccessors)
{
    Installer installer;
    EXPECT_FALSE(installer.IsInitialized());
    EXPECT_EQ(installer.GetStatus(), kError);
    EXPECT_EQ(installer.GetProgress(), -1.0);
    installer.SetURLAndFile("http://h/a.dmg", mFile);
    EXPECT_EQ(installer.GetDownloadURL(), "http://h/a.dmg");
    EXPECT_EQ(installer.GetConfirmFile(), Confirm());
    EXPECT_FALSE(installer.IsInitialized());
    EXPECT_EQ(installer.GetStatus(), kError);

    Installer three("http://h/b.dmg", mFile, kInstallComplete);
    EXPECT_TRUE(three.IsInitialized());
    EXPECT_EQ(three.GetStatus(), kUnknown);  // empty latest version
    Installer copy = three;
    EXPECT_EQ(copy.GetDownloadURL(), "http://h/b.dmg");
    EXPECT_EQ(copy.GetStatus(), kUnknown);
}

TEST_F(InstallerTest, ConfirmFileHasItsExactLayoutAndConfirms)
{
    WriteFile(mFile, "abc");
    Installer installer("u", mFile, kUnknown, "0.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
    ASSERT_TRUE(installer.ConfirmDownload(""));
    EXPECT_EQ(
        ReadFile(Confirm()),
        "{\n    \"size\": \"3\",\n    \"checksum\": \"900150983cd24fb0d6963f7d28e17f72\"\n}\n");
    ASSERT_TRUE(installer.ConfirmDownload("given \"sum\""));
    EXPECT_EQ(ReadFile(Confirm()),
              "{\n    \"size\": \"3\",\n    \"checksum\": \"given \\\"sum\\\"\"\n}\n");
    installer.ComputeStatus("0.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kInstallerAvailable);
}

TEST_F(InstallerTest, FilesOver4GiBAreConfirmedWith64BitSizes)
{
    const std::uintmax_t size = (std::uintmax_t{5} << 30) + 7;  // sparse
    WriteFile(mFile, "");
    fs::resize_file(mFile, size);
    Installer installer("u", mFile, kUnknown, "0.0", "2.0");
    EXPECT_EQ(installer.GetStartingPosition(), size);
    ASSERT_TRUE(installer.ConfirmDownload("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_NE(ReadFile(Confirm()).find("\"size\": \"5368709127\""), std::string::npos);
    installer.ComputeStatus("0.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kInstallerAvailable);
}

TEST_F(InstallerTest, UnwritableConfirmFileIsReported)
{
    WriteFile(mFile, "abc");
    fs::create_directory(Confirm());
    Installer installer("u", mFile, kUnknown);
    Testing::LogCapture capture({"update_manager"});
    EXPECT_FALSE(installer.ConfirmDownload("sum"));
    EXPECT_NE(capture.Stop().find("| error  | Failed to write confirm file "), std::string::npos);
}

TEST_F(InstallerTest, ADirectoryInPlaceOfTheConfirmFileIsNeverRemoved)
{
    WriteFile(mFile, "abc");
    fs::create_directory(Confirm());
    WriteFile(Confirm() / "keep", "x");
    Testing::LogCapture capture({"update_manager"});
    Installer installer("u", mFile, kUnknown, "0.0", "2.0");
    const std::string log = capture.Stop();
    EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
    EXPECT_EQ(installer.GetStartingPosition(), 3u);
    EXPECT_TRUE(fs::exists(Confirm() / "keep"));
    EXPECT_NE(log.find("Failed to remove "), std::string::npos) << log;
}

}  // namespace
}  // namespace Norvane::UpdateManager
