// The helper started on demand as the service manager starts it (systemd-socket-activate hands it
// the listening socket): it serves an install request of its recorded client, signed with the
// test's key, with limits of its own whatever its starter's are; it ends after its idle time
// (not while a connection is open) and leaves the manager's socket in place; the next start
// serves again.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "HelperProcess.h"
#include "basictools/process.h"
#include "helper/HelperInstallation.h"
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

namespace fs = boost::filesystem;
using Helper::HelperRecord;
using Testing::ReadFile;

const char* const kActivate = "/usr/bin/systemd-socket-activate";

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// True when the process ends within timeout; status receives its wait status.
bool EndsWithin(pid_t pid, std::chrono::milliseconds timeout, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class SocketActivationTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(kActivate)) << "scripts/setup installs systemd";
        ServicePath::SetFolderOverride(mSandbox.mFolder);
        std::string privateKey;
        std::string publicKey;
        ASSERT_TRUE(PackageSignature::MakeKeyPair(privateKey, publicKey));
        WriteFile(mKeys, publicKey);
        HelperRecord record;
        record.SetClientUid(::getuid());
        record.AddClientExecutable(HelperBlessing::ExecutableOf(::getpid()));
        ASSERT_TRUE(record.Save(mSandbox.mFolder + "/clients"));
        // An installer that records the name of the package it was given and succeeds.
        WriteFile(mInstaller,
                  "#!/bin/sh\n/usr/bin/dpkg-deb --field \"$5\" Package >> " + mInstalled + "\n");
        ::chmod(mInstaller.c_str(), 0755);
        // A package of a megabyte that does not compress: larger than the file-size limit that
        // the helper's starter has below.
        const std::string root = mSandbox.mFolder + "/root";
        fs::create_directories(root + "/DEBIAN");
        fs::create_directories(root + "/usr/share/updater-activation-test");
        WriteFile(root + "/DEBIAN/control",
                  "Package: updater-activation-test\nVersion: 1.0\nArchitecture: all\n"
                  "Maintainer: Tests <tests@example.com>\nDescription: activation test\n");
        std::string noise(1 << 20, '\0');
        std::ifstream("/dev/urandom", std::ios::binary).read(&noise[0], noise.size());
        WriteFile(root + "/usr/share/updater-activation-test/noise", noise);
        RunOptions options;
        options.mNullInput = true;
        options.mOutputFile = mSandbox.mFolder + "/dpkg-deb.log";
        options.mTimeLimit = std::chrono::seconds(60);
        ASSERT_EQ(RunProgram({"/usr/bin/dpkg-deb", "-Zgzip", "--root-owner-group", "--build", root,
                              mPackage},
                             options),
                  0)
            << ReadFile(options.mOutputFile);
        std::string signature;
        ASSERT_TRUE(PackageStatement::Make(privateKey, ReadFile(mPackage), signature));
        WriteFile(mPackage + PackageSignature::kSuffix, signature);
    }

    void TearDown() override
    {
        if (HasFailure())
        {
            std::cerr << "--- helper log\n" << ReadFile(mLog);
        }
        if (mPid > 0)
        {
            ::kill(mPid, SIGKILL);
            Testing::WaitFor(mPid);
        }
        ServicePath::SetFolderOverride("");
    }

    // Starts the helper as the service manager would at a connection, with a file-size limit of
    // 256 KiB inherited from its starter, and waits until the socket listens.
    void Activate()
    {
        ::unlink(mSocket.c_str());
        WriteFile(mLog, "");
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small{256 * 1024, saved.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        mPid =
            Testing::Spawn({kActivate, "-l", mSocket, UPDATER_HELPER_PATH, "--socket-folder",
                            mSandbox.mFolder, "--record", mSandbox.mFolder + "/clients",
                            "--package-installer", mInstaller, "--trusted-keys", mKeys,
                            "--staging-folder", mSandbox.mFolder + "/staging", "--idle-exit", "1"},
                           mLog);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        ASSERT_GT(mPid, 0);
        for (int i = 0; i < 500 && ReadFile(mLog).find("Listening on") == std::string::npos; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(ReadFile(mLog).find("Listening on"), std::string::npos) << ReadFile(mLog);
    }

    std::string Install()
    {
        const Testing::SentPackage sent(mPackage);
        IPCClient client("updater", "UpdaterHelper", 30000, true);
        std::string reply;
        EXPECT_EQ(client.SyncSendWithDescriptors(
                      "run " + mInstaller + " -verboseR -target / -pkg " + mPackage,
                      sent.Descriptors(), reply),
                  IPCErrorCode::ok);
        return reply;
    }

    // Expects the helper to end by itself, cleanly, after its idle time.
    void ExpectIdleExit()
    {
        int status = 0;
        ASSERT_TRUE(EndsWithin(mPid, std::chrono::seconds(10), status)) << ReadFile(mLog);
        mPid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(mLog);
        EXPECT_NE(ReadFile(mLog).find("Stopping after 1 seconds without a connection"),
                  std::string::npos)
            << ReadFile(mLog);
    }

    Testing::HelperSandbox mSandbox;
    const std::string mSocket = mSandbox.mFolder + "/com.Norvane.UpdaterHelper";
    const std::string mLog = mSandbox.mFolder + "/helper.log";
    const std::string mKeys = mSandbox.mFolder + "/trusted-keys.pem";
    const std::string mInstaller = mSandbox.mFolder + "/record-installer";
    const std::string mInstalled = mSandbox.mFolder + "/installed";
    const std::string mPackage = mSandbox.mFolder + "/activation-test.pkg";
    pid_t mPid = -1;
};

TEST_F(SocketActivationTest, ServesOnDemandEndsWhenIdleAndServesAgainOnTheNextStart)
{
    Activate();
    EXPECT_EQ(Install(), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mInstalled), "updater-activation-test\n");

    // A connection held open past the idle time keeps the helper serving.
    const int held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, mSocket.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    int status = 0;
    EXPECT_FALSE(EndsWithin(mPid, std::chrono::milliseconds(2500), status)) << ReadFile(mLog);
    ::close(held);
    ExpectIdleExit();
    EXPECT_NE(ReadFile(mLog).find("(handed over by the service manager)"), std::string::npos)
        << ReadFile(mLog);
    // The socket belongs to the service manager: the helper leaves it for the next start.
    EXPECT_TRUE(fs::exists(mSocket));

    Activate();
    EXPECT_EQ(Install(), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mInstalled), "updater-activation-test\nupdater-activation-test\n");
    ExpectIdleExit();
}

TEST_F(SocketActivationTest, RefusesASocketThatIsNotItsOwn)
{
    // Handed a socket at another path, the helper serves nothing and says why.
    WriteFile(mLog, "");
    mPid = Testing::Spawn(
        {kActivate, "-l", mSandbox.mFolder + "/other", UPDATER_HELPER_PATH, "--socket-folder",
         mSandbox.mFolder, "--record", mSandbox.mFolder + "/clients"},
        mLog);
    ASSERT_GT(mPid, 0);
    ASSERT_TRUE(Testing::WaitForPath(mSandbox.mFolder + "/other"));
    // systemd-socket-activate starts the helper at the first connection.
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string other = mSandbox.mFolder + "/other";
    std::strncpy(address.sun_path, other.c_str(), sizeof(address.sun_path) - 1);
    for (int i = 0; i < 100 && ::connect(connection, reinterpret_cast<sockaddr*>(&address),
                                         sizeof(address)) != 0;
         ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int status = 0;
    ASSERT_TRUE(EndsWithin(mPid, std::chrono::seconds(10), status)) << ReadFile(mLog);
    mPid = -1;
    ::close(connection);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(ReadFile(mLog).find("not the one listening stream socket " + mSocket),
              std::string::npos)
        << ReadFile(mLog);
    EXPECT_FALSE(fs::exists(mSocket));
}

}  // namespace
}  // namespace Norvane::IPC
