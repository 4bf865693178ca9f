#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "interprocess/src/PackageSignature.h"
#include "support/DemoServer.h"
#include "support/FileText.h"
#include "support/SystemUpdateTest.h"
#include "support/TempFolder.h"
#include "support/UpdaterProcess.h"
#include "updatemanager/src/resources/DeltaIndex.h"

namespace
{

namespace fs = boost::filesystem;
using Norvane::IPC::PackageSignature;
using Norvane::Testing::DemoServer;
using Norvane::Testing::RunProgram;
using Norvane::Testing::SystemUpdateTest;
using Norvane::Testing::TempFolder;
using Norvane::Testing::UpdaterProcess;
using Norvane::UpdateManager::DeltaIndex;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kProduct = "/opt/norvane-demo/demoproduct";

void WriteText(const fs::path& file, const std::string& text)
{
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

// A delta update as a user meets it: the real updater, the demo server's nginx, the real
// helper and dpkg. Version 1.0.0 and 2.0.0 differ in their version texts only (both carry the
// same 3 MiB of random data), both packages are signed with the key that the build trusts,
// and the image of 1.0.0 is the basis that its installation kept. Needs root, an X display and
// a build that trusts the tests' own key, whose private half (UPDATER_TEST_MAKER_KEY) signs.
class DeltaUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string missing = SystemUpdateTest::MissingNeeds();
        if (!missing.empty())
        {
            GTEST_SKIP() << missing;
        }
        if (std::string(UPDATER_TEST_MAKER_KEY).empty() || PackageSignature::BuiltInKeys().empty())
        {
            GTEST_SKIP() << "needs a build that trusts the tests' own key (a maker's "
                            "UPDATER_TRUSTED_KEY replaces it), whose private half signs the "
                            "test's packages and index";
        }
        fs::create_directories(mHome / "Downloads");
        mKey = Norvane::Testing::ReadFile(UPDATER_TEST_MAKER_KEY);
        std::string error;
        ASSERT_TRUE(mServer.Start({"--size", "3M"}, error)) << error;
        ASSERT_TRUE(MakeReleases());
    }

    void TearDown() override
    {
        if (!IsSkipped())
        {
            SystemUpdateTest::CleanUp((mFolder.Path() / "purge.log").string());
        }
    }

    // Makes 1.0.0 from the server's 2.0.0 package (same data, other version), installs it,
    // keeps its image as the basis, and replaces the server's image with a signed one whose
    // delta files (index, signature, chunk store holding both releases) lie beside it.
    bool MakeReleases()
    {
        const fs::path work = mFolder.Path() / "work";
        const fs::path root = work / "root";
        fs::create_directories(work);
        const std::string log = (work / "tools.log").string();
        if (RunProgram(
                {"/usr/bin/dpkg-deb", "-R", mServer.GetPackage("2.0.0").string(), root.string()},
                log) != 0)
        {
            ADD_FAILURE() << Norvane::Testing::ReadFile(log);
            return false;
        }
        for (const fs::path& file :
             {root / "DEBIAN/control", root / "opt/norvane-demo/demoproduct"})
        {
            WriteText(file, std::regex_replace(Norvane::Testing::ReadFile(file.string()),
                                               std::regex("2\\.0\\.0"), "1.0.0"));
        }
        const fs::path first = work / "demoproduct_1.0.0.deb";
        if (RunProgram({"/usr/bin/dpkg-deb", "-Znone", "--root-owner-group", "--build",
                        root.string(), first.string()},
                       log) != 0 ||
            DemoServer::RunDpkg({"/usr/bin/dpkg", "-i", first.string()}, log) != 0)
        {
            ADD_FAILURE() << Norvane::Testing::ReadFile(log);
            return false;
        }
        const fs::path downloads = mServer.GetDir() / "www/downloads";
        const fs::path image = mServer.GetImage();
        if (!MakeImage(first, mOldImage, work) ||
            !MakeImage(mServer.GetPackage("2.0.0"), image, work) ||
            RunProgram({UPDATER_DELTA_INDEX, mOldImage.string(), downloads.string()}, log) != 0 ||
            RunProgram({UPDATER_DELTA_INDEX, image.string(), downloads.string()}, log) != 0 ||
            !SignFile(fs::path(image.string() + ".delta")))
        {
            ADD_FAILURE() << Norvane::Testing::ReadFile(log);
            return false;
        }
        // The server's answer describes the new image.
        const fs::path answer = mServer.GetDir() / "www/api/resources/soft/demoproduct/mac/latest";
        std::string text = Norvane::Testing::ReadFile(answer.string());
        text = std::regex_replace(text, std::regex("\"size\": [0-9]+"),
                                  "\"size\": " + std::to_string(fs::file_size(image)));
        text = std::regex_replace(text, std::regex("\"checksum\": \"[0-9a-f]+\""),
                                  "\"checksum\": \"" + MD5(image) + "\"");
        WriteText(answer, text);
        fs::create_directories(mBasis.parent_path());
        fs::copy_file(mOldImage, mBasis, fs::copy_option::overwrite_if_exists);
        return true;
    }

    bool SignFile(const fs::path& file)
    {
        std::string signature;
        if (!PackageSignature::Sign(mKey, Norvane::Testing::ReadFile(file.string()), signature))
        {
            return false;
        }
        WriteText(fs::path(file.string() + PackageSignature::kSuffix), signature);
        return true;
    }

    // A signed package in an image built for deltas: neither the package nor the image
    // compressed.
    bool MakeImage(const fs::path& package, const fs::path& image, const fs::path& work)
    {
        const fs::path folder = work / "image";
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::copy_file(package, folder / "DemoProduct.pkg");
        fs::remove(image);
        return SignFile(folder / "DemoProduct.pkg") &&
               RunProgram({"/usr/bin/mksquashfs", folder.string(), image.string(), "-noappend",
                           "-quiet", "-no-progress", "-noI", "-noD", "-noF", "-noX"}) == 0;
    }

    std::string MD5(const fs::path& file) const
    {
        const std::string out = (mFolder.Path() / "md5.txt").string();
        RunProgram({"/usr/bin/md5sum", file.string()}, out);
        return Norvane::Testing::ReadFile(out).substr(0, 32);
    }

    UpdaterProcess::Result RunUpdater()
    {
        const fs::path output = mFolder.Path() / "updater";
        fs::create_directories(output);
        UpdaterProcess updater(
            std::vector<std::string>{UPDATER_PATH, "--product-sku", "demoproduct", "--server",
                                     mServer.GetAddress(), "--log-level", "info", "--", kProduct},
            output.string(), std::map<std::string, std::string>{{"HOME", mHome.string()}});
        return updater.Wait(std::chrono::seconds(120));
    }

    std::string InstalledVersion() const
    {
        return DemoServer::InstalledVersion((mFolder.Path() / "query.log").string());
    }

    TempFolder mFolder{"delta-e2e"};
    const fs::path mHome = mFolder.Path() / "home";
    const fs::path mBasis = mHome / ".cache/norvane-updater/basis/demoproduct.image";
    const fs::path mOldImage = mFolder.Path() / "work/DemoProduct-1.0.0.dmg";
    DemoServer mServer{mFolder.Path() / "server"};
    std::string mKey;
};

TEST_F(DeltaUpdateTest, InstallsTheImageRebuiltFromThePreviousOneAndKeepsIt)
{
    ASSERT_EQ(InstalledVersion(), "1.0.0");
    const UpdaterProcess::Result result = RunUpdater();
    ASSERT_FALSE(result.mTimedOut) << result.mOutput << result.mErrors;
    EXPECT_EQ(result.mExitCode, 0) << result.mErrors;
    EXPECT_THAT(result.mOutput, HasSubstr("Delta rebuilt")) << result.mOutput;
    EXPECT_THAT(result.mOutput, HasSubstr("demoproduct 2.0.0")) << result.mOutput;
    EXPECT_EQ(InstalledVersion(), "2.0.0");

    // The index and a few chunks came from the server; the image itself never did.
    const std::string access = mServer.GetAccessLog();
    EXPECT_THAT(access, HasSubstr("\"GET /downloads/DemoProduct-2.0.0.dmg.delta HTTP/1.1\" 200"));
    EXPECT_THAT(access, HasSubstr("\"GET /downloads/chunks/"));
    EXPECT_THAT(access, Not(HasSubstr("\"GET /downloads/DemoProduct-2.0.0.dmg HTTP/1.1\"")));

    // The installed image is the basis of the next update, with the signed index it came by;
    // the download folder is clear.
    EXPECT_EQ(Norvane::Testing::ReadFile(mBasis.string()),
              Norvane::Testing::ReadFile(mServer.GetImage().string()));
    EXPECT_EQ(Norvane::Testing::ReadFile(mBasis.string() + ".delta"),
              Norvane::Testing::ReadFile(mServer.GetImage().string() + ".delta"));
    EXPECT_TRUE(fs::is_empty(mHome / "Downloads"));
}

TEST_F(DeltaUpdateTest, ASpoiledDeltaEndsInTheFullDownloadInstalled)
{
    // A chunk that the basis lacks is replaced by other bytes of its length.
    DeltaIndex index;
    DeltaIndex oldIndex;
    std::string reason;
    const std::int64_t bound = std::int64_t{1} << 40;
    ASSERT_TRUE(index.Parse(Norvane::Testing::ReadFile(mServer.GetImage().string() + ".delta"),
                            bound, reason))
        << reason;
    // The maker's tool wrote the first release's index beside the chunk store.
    const fs::path oldIndexFile =
        mServer.GetDir() / "www/downloads" / (mOldImage.filename().string() + ".delta");
    ASSERT_TRUE(oldIndex.Parse(Norvane::Testing::ReadFile(oldIndexFile.string()), bound, reason))
        << reason;
    std::string hash;
    for (const DeltaIndex::Chunk& chunk : index.mChunks)
    {
        const bool known = std::any_of(oldIndex.mChunks.begin(), oldIndex.mChunks.end(),
                                       [&chunk](const DeltaIndex::Chunk& old)
                                       { return old.mHash == chunk.mHash; });
        if (!known)
        {
            hash = chunk.mHash;
            break;
        }
    }
    const fs::path chunk = mServer.GetDir() / "www/downloads/chunks" / hash;
    ASSERT_TRUE(!hash.empty() && fs::exists(chunk)) << hash;
    std::string bytes = Norvane::Testing::ReadFile(chunk.string());
    bytes[bytes.size() / 2] ^= 0x40;
    WriteText(chunk, bytes);

    const UpdaterProcess::Result result = RunUpdater();
    ASSERT_FALSE(result.mTimedOut) << result.mOutput << result.mErrors;
    EXPECT_EQ(result.mExitCode, 0) << result.mErrors;
    EXPECT_THAT(result.mOutput, HasSubstr("No delta for")) << result.mOutput;
    EXPECT_THAT(result.mOutput, HasSubstr("demoproduct 2.0.0")) << result.mOutput;
    EXPECT_EQ(InstalledVersion(), "2.0.0");
    EXPECT_THAT(mServer.GetAccessLog(),
                HasSubstr("\"GET /downloads/DemoProduct-2.0.0.dmg HTTP/1.1\" 200"));
    // The index was sound, only a chunk was not: it stays with the image installed.
    EXPECT_EQ(Norvane::Testing::ReadFile(mBasis.string() + ".delta"),
              Norvane::Testing::ReadFile(mServer.GetImage().string() + ".delta"));
}

}  // namespace
