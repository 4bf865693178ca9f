// The helper with a trusted key, as root, with the real package installer and real Debian
// packages: only a package signed by the key and not older than the installed one is
// installed, and what is installed is what was checked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HelperProcess.h"
#include "basictools/process.h"
#include "helper/HelperRecord.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/PackageStatement.h"
#include "interprocess/src/linux/IPCClient_linux.h"
#include "interprocess/src/linux/IPCServicePath.h"

namespace Norvane::IPC
{
namespace
{

using namespace Norvane::Helper;

namespace fs = boost::filesystem;
using Testing::ReadFile;

const std::string kNotSigned = "refused: the package is not signed";
const std::string kMismatch = "refused: the signature does not match the package";
const std::string kNotTrusted = "refused: the statement is not signed by a trusted key";
const std::string kOtherDigest = "refused: the package's SHA-256 is not the statement's";
const std::string kOtherSize = "refused: the package's size is not the statement's";
const std::string kMalformed =
    "refused: the signature is neither 64 bytes long nor a package statement (";

// The two forms of a signature file.
enum class Form
{
    kStatement,  // the signed statement of the size and SHA-256 (what makers write)
    kRaw,        // the raw signature of the whole file (still accepted)
};

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class SignedPackageTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
        {
            GTEST_SKIP() << "installing packages needs root";
        }
        ServicePath::SetFolderOverride(mSandbox.mFolder);
        ASSERT_TRUE(PackageSignature::MakeKeyPair(mPrivateKey, mPublicKey));
        ASSERT_TRUE(PackageSignature::MakeKeyPair(mOtherPrivateKey, mOtherPublicKey));
        WriteFile(mKeysFile, mPublicKey);
        HelperRecord record;
        record.SetClientUid(::getuid());
        record.AddClientExecutable(HelperBlessing::ExecutableOf(::getpid()));
        ASSERT_TRUE(record.Save(mSandbox.mFolder + "/clients"));
    }

    void TearDown() override
    {
        if (mPid > 0)
        {
            StopHelper();
        }
        if (::geteuid() == 0)
        {
            // Leaves the machine as it was, even when another dpkg held the lock a moment.
            for (int attempt = 0; attempt < 30 && Dpkg({"--purge", mName}) != 0; ++attempt)
            {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            EXPECT_FALSE(fs::exists("/usr/share/" + mName));
        }
        ServicePath::SetFolderOverride("");
    }

    static int Dpkg(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command = {"/usr/bin/dpkg"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        RunOptions options;
        options.mNullInput = true;
        options.mOutputFile = "/dev/null";
        options.mTimeLimit = std::chrono::seconds(120);
        return ExitCodeOf(RunProgram(command, options));
    }

    void StartHelper(const std::string& keysFile)
    {
        mPid = Testing::Spawn(
            {UPDATER_HELPER_PATH, "--socket-folder", mSandbox.mFolder, "--record",
             mSandbox.mFolder + "/clients", "--package-installer", UPDATER_PACKAGE_INSTALLER_PATH,
             "--trusted-keys", keysFile, "--staging-folder", mStaging},
            mLogFile);
        ASSERT_GT(mPid, 0);
        ASSERT_TRUE(Testing::WaitForPath(mSandbox.mFolder + "/com.Norvane.UpdaterHelper"))
            << ReadFile(mLogFile);
    }

    std::string StopHelper()
    {
        // Never kill(-1, ...), which signals every process: a helper that did not start has no
        // pid.
        if (mPid <= 0)
        {
            ADD_FAILURE() << "no helper to stop";
            return ReadFile(mLogFile);
        }
        ::kill(mPid, SIGTERM);
        const int status = Testing::WaitFor(mPid);
        mPid = -1;
        const std::string log = ReadFile(mLogFile);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
        return log;
    }

    // The helper's reply to installing package. An installation that failed is tried again for
    // a while: another process may hold dpkg's lock for a moment.
    std::string Install(const std::string& package)
    {
        const std::string request =
            "run " UPDATER_PACKAGE_INSTALLER_PATH " -verboseR -target / -pkg " + package;
        std::string reply;
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            // Opened for each request, as the updater does: a swapped file is sent as it is.
            const Testing::SentPackage sent(package);
            IPCClient client("updater", "UpdaterHelper", 120000, true);
            EXPECT_EQ(client.SyncSendWithDescriptors(request, sent.Descriptors(), reply),
                      IPCErrorCode::ok)
                << package;
            if (reply.rfind("failed: exit status", 0) != 0)
            {
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return reply;
    }

    // Builds a package of this test's name and version that installs a file holding content;
    // returns its path in the sandbox (file name "<label>.pkg").
    std::string Build(const std::string& label, const std::string& version,
                      const std::string& content)
    {
        const std::string root = mSandbox.mFolder + "/root-" + label;
        fs::create_directories(root + "/DEBIAN");
        fs::create_directories(root + "/usr/share/" + mName);
        WriteFile(root + "/DEBIAN/control", "Package: " + mName + "\nVersion: " + version +
                                                "\nArchitecture: all\nMaintainer: Tests "
                                                "<tests@example.com>\nDescription: signing test\n");
        WriteFile(root + "/usr/share/" + mName + "/content", content);
        const std::string package = mSandbox.mFolder + "/" + label + ".pkg";
        RunOptions options;
        options.mNullInput = true;
        options.mOutputFile = mSandbox.mFolder + "/build.log";
        options.mTimeLimit = std::chrono::seconds(60);
        EXPECT_EQ(RunProgram({"/usr/bin/dpkg-deb", "--build", "--root-owner-group", root, package},
                             options),
                  0)
            << ReadFile(options.mOutputFile);
        fs::remove_all(root);
        return package;
    }

    // Writes "<package>.sig": the signature of signedFile's bytes with privateKey, in form.
    static void Sign(const std::string& privateKey, const std::string& package,
                     const std::string& signedFile, Form form = Form::kStatement)
    {
        std::string signature;
        ASSERT_TRUE(form == Form::kRaw
                        ? PackageSignature::Sign(privateKey, ReadFile(signedFile), signature)
                        : PackageStatement::Make(privateKey, ReadFile(signedFile), signature));
        WriteFile(package + PackageSignature::kSuffix, signature);
    }

    std::string Installed() const { return ReadFile("/usr/share/" + mName + "/content"); }

    Testing::HelperSandbox mSandbox;
    const std::string mLogFile = mSandbox.mFolder + "/helper.log";
    const std::string mKeysFile = mSandbox.mFolder + "/trusted-keys.pem";
    const std::string mStaging = mSandbox.mFolder + "/staging";
    const std::string mName = "updater-signing-test-" + std::to_string(::getpid());
    std::string mPrivateKey;
    std::string mPublicKey;
    std::string mOtherPrivateKey;
    std::string mOtherPublicKey;
    pid_t mPid = -1;
};

TEST_F(SignedPackageTest, InstallsOnlyWhatTheTrustedKeySignedAndNeverAnOlderVersion)
{
    StartHelper(mKeysFile);
    const std::string first = Build("first", "2.0", "first");
    Sign(mPrivateKey, first, first);
    ASSERT_EQ(Install(first), "ok") << ReadFile(mLogFile);
    ASSERT_EQ(Installed(), "first");

    const std::string unsigned_ = Build("unsigned", "2.1", "unsigned");
    const std::string otherKey = Build("other-key", "2.1", "other key");
    Sign(mOtherPrivateKey, otherKey, otherKey);
    const std::string otherFile = Build("other-file", "2.1", "other file");
    Sign(mPrivateKey, otherFile, first);
    const std::string flipped = Build("flipped", "2.1", "flipped");
    Sign(mPrivateKey, flipped, flipped);
    {
        std::string bytes = ReadFile(flipped);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        WriteFile(flipped, bytes);
    }
    const std::string truncated = Build("truncated", "2.1", "truncated");
    Sign(mPrivateKey, truncated, truncated);
    WriteFile(truncated + ".sig", ReadFile(truncated + ".sig").substr(0, 63));
    const std::string oversized = Build("oversized", "2.1", "oversized");
    Sign(mPrivateKey, oversized, oversized);
    WriteFile(oversized + ".sig", ReadFile(oversized + ".sig") + std::string(1000, ' '));
    const std::string resized = Build("resized", "2.1", "resized");
    {
        // The size line changed and the signature left as it was.
        Sign(mPrivateKey, resized, resized);
        std::string text = ReadFile(resized + ".sig");
        const std::size_t size = text.find("\nsize ") + 6;
        text.insert(size, "1");
        WriteFile(resized + ".sig", text);
    }
    // The raw form: still installed when it matches, refused when it is of other bytes.
    const std::string rawOtherFile = Build("raw-other-file", "2.1", "raw other file");
    Sign(mPrivateKey, rawOtherFile, first, Form::kRaw);
    const std::string rawTruncated = Build("raw-truncated", "2.1", "raw truncated");
    Sign(mPrivateKey, rawTruncated, rawTruncated, Form::kRaw);
    WriteFile(rawTruncated + ".sig", ReadFile(rawTruncated + ".sig").substr(0, 63));
    const std::string raw = Build("raw", "2.1", "raw");
    Sign(mPrivateKey, raw, raw, Form::kRaw);
    const std::string older = Build("older", "1.9", "older");
    Sign(mPrivateKey, older, older);
    const std::string target = Build("target", "2.1", "through a link");
    Sign(mPrivateKey, target, target);
    const std::string link = mSandbox.mFolder + "/link.pkg";
    fs::create_symlink(target, link);
    fs::copy_file(target + ".sig", link + ".sig");
    const std::string same = Build("same", "2.1", "same version again");
    Sign(mPrivateKey, same, same);

    // In order: each row starts from what the rows above left installed.
    const struct
    {
        std::string mPackage;
        std::string mReply;
        std::string mInstalled;
    } rows[] = {
        {unsigned_, kNotSigned, "first"},
        {otherKey, kNotTrusted, "first"},
        // The statement of first's bytes: its size tells them apart, or else its digest.
        {otherFile,
         ReadFile(otherFile).size() == ReadFile(first).size() ? kOtherDigest : kOtherSize, "first"},
        {flipped, kOtherDigest, "first"},
        {truncated, kMalformed, "first"},
        {oversized, kMalformed, "first"},
        {resized, kNotTrusted, "first"},
        {rawOtherFile, kMismatch, "first"},
        {rawTruncated, kMalformed, "first"},
        {raw, "ok", "raw"},
        {older, "refused: version 1.9 is older than the installed version 2.1", "raw"},
        // The updater does not open a package through a link: nothing is sent.
        {link, "refused: the package was not sent", "raw"},
        {same, "ok", "same version again"},
    };
    for (const auto& row : rows)
    {
        const std::string reply = Install(row.mPackage);
        // A malformed statement's reply goes on with what the parser found.
        EXPECT_EQ(row.mReply == kMalformed ? reply.substr(0, row.mReply.size()) : reply, row.mReply)
            << row.mPackage;
        EXPECT_EQ(Installed(), row.mInstalled) << row.mPackage;
    }
    const std::string log = StopHelper();
    EXPECT_NE(log.find("Refused package " + older + ": version 1.9 is older"), std::string::npos)
        << log;
    // These small packages were staged in memory: dpkg-deb and dpkg read them from there.
    EXPECT_NE(log.find("(" + first + ") into memory"), std::string::npos) << log;
    // Every request's copy is gone, whatever its outcome.
    EXPECT_TRUE(fs::is_empty(mStaging));
}

TEST_F(SignedPackageTest, InstallsTheCopyThatWasCheckedWhileTheFileIsSwapped)
{
    StartHelper(mKeysFile);
    const std::string good = Build("good", "3.0", "good");
    Sign(mPrivateKey, good, good);
    const std::string evil = Build("evil", "3.0", "evil");
    fs::create_directories(mSandbox.mFolder + "/a-directory");
    const std::string package = mSandbox.mFolder + "/swapped.pkg";
    fs::copy_file(good + ".sig", package + ".sig");
    fs::copy_file(good, package);

    // The requesting user keeps replacing the package: the signed one, an unsigned one with
    // the same name and version, and a link to a directory.
    std::atomic<bool> stop{false};
    std::thread swapper(
        [&]
        {
            const std::string next = package + ".next";
            for (unsigned round = 0; !stop.load(); ++round)
            {
                boost::system::error_code ignored;
                fs::remove(next, ignored);
                switch (round % 3)
                {
                    case 0:
                        fs::copy_file(good, next, ignored);
                        break;
                    case 1:
                        fs::copy_file(evil, next, ignored);
                        break;
                    default:
                        fs::create_symlink(mSandbox.mFolder + "/a-directory", next, ignored);
                        break;
                }
                fs::rename(next, package, ignored);
            }
        });
    int installed = 0;
    for (int request = 0; request < 12; ++request)
    {
        const std::string reply = Install(package);
        // What was sent is installed or refused, whatever the path names by then: the signed
        // package, the unsigned one, or nothing (a link is not opened).
        EXPECT_TRUE(reply == "ok" || reply == kOtherDigest || reply == kOtherSize ||
                    reply == "refused: the package was not sent")
            << reply;
        if (reply == "ok")
        {
            ++installed;
            EXPECT_EQ(Installed(), "good");
        }
    }
    stop.store(true);
    swapper.join();
    EXPECT_NE(Installed(), "evil");
    std::printf("%d of 12 requests installed the signed package\n", installed);
    StopHelper();
}

TEST_F(SignedPackageTest, WithoutAKeyRefusesEveryPackage)
{
    StartHelper(mSandbox.mFolder + "/no-such-keys.pem");
    const std::string unsigned_ = Build("unchecked", "1.0", "unchecked");
    const std::string signed_ = Build("signed", "1.0", "signed");
    Sign(mPrivateKey, signed_, signed_);
    EXPECT_EQ(Install(unsigned_), "refused: no trusted key in this build");
    EXPECT_EQ(Install(signed_), "refused: no trusted key in this build");
    EXPECT_FALSE(fs::exists("/usr/share/" + mName));
    const std::string log = StopHelper();
    EXPECT_NE(log.find(": no trusted key in this build"), std::string::npos) << log;
    EXPECT_EQ(log.find("Running "), std::string::npos) << log;
}

TEST_F(SignedPackageTest, RefusesEveryPackageWhenTheKeysCannotBeRead)
{
    WriteFile(mKeysFile, "not a key\n");
    StartHelper(mKeysFile);
    const std::string package = Build("any", "1.0", "any");
    Sign(mPrivateKey, package, package);
    EXPECT_EQ(Install(package), "refused: the trusted keys cannot be read");
    EXPECT_FALSE(fs::exists("/usr/share/" + mName));
    StopHelper();
}

}  // namespace
}  // namespace Norvane::IPC
