// Installing and starting the helper as root, into a temporary installation folder and service
// folder.

#include "interprocess/src/HelperBlessing.h"
#include "helper/HelperInstallation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include "HelperProcess.h"
#include "helper/HelperRecord.h"
#include "helper/PeerCredentials.h"
#include "interprocess/src/linux/IPCClient_linux.h"
#include "interprocess/src/linux/IPCServicePath.h"
#include "support/LogCapture.h"

namespace Norvane::IPC
{
namespace
{

using namespace Norvane::Helper;

namespace fs = boost::filesystem;
using Testing::HelperSandbox;
using Testing::ReadFile;

const std::string kLabel = "com.Norvane.UpdaterHelper";

// The pid of the process serving the helper socket, or 0 when none does.
pid_t ServingPid()
{
    using boost::asio::local::stream_protocol;
    boost::asio::io_context io;
    stream_protocol::socket socket(io);
    boost::system::error_code error;
    socket.connect(stream_protocol::endpoint(ServicePath::SocketPath(kLabel, true)), error);
    PeerCredentials credentials;
    if (!error)
    {
        socket.get_option(credentials, error);
    }
    return error ? 0 : credentials.mValue.pid;
}

class HelperBlessingTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
        {
            GTEST_SKIP() << "installing the helper needs root";
        }
        fs::create_directory(mSandbox.mFolder + "/run");
        ServicePath::SetFolderOverride(mSandbox.mFolder + "/run");
        mSettings.mInstallFolder = mSandbox.mFolder + "/libexec/" + kLabel;
        mSettings.mSourceHelper = UPDATER_HELPER_PATH;
        mSettings.mPackageInstaller = mSandbox.mFakeInstaller;
        mSettings.mLogFile = mSandbox.mFolder + "/helper.log";
        // Another test's helper may be serving beside this one: each keeps its copies apart.
        mSettings.mStagingFolder = mSandbox.mFolder + "/staging";
    }

    void TearDown() override
    {
        if (::geteuid() == 0)
        {
            EXPECT_TRUE(Helper::HelperInstallation::StopHelper(kLabel, mSettings)) << Log();
            EXPECT_EQ(ServingPid(), 0);
        }
        ServicePath::SetFolderOverride("");
    }

    std::string Log() const { return ReadFile(mSettings.mLogFile); }

    HelperSandbox mSandbox;
    HelperBlessing::Settings mSettings;
};

TEST_F(HelperBlessingTest, InstallsRecordsAndStartsTheHelperOnce)
{
    ASSERT_TRUE(HelperBlessing::BlessHelper(kLabel, mSettings)) << Log();
    const std::string installed = mSettings.mInstallFolder + "/UpdaterHelper";
    EXPECT_EQ(fs::status(installed).permissions(), 0755);
    EXPECT_EQ(HelperBlessing::BuildId(installed), HelperBlessing::BuildId(UPDATER_HELPER_PATH));
    HelperRecord record;
    ASSERT_TRUE(record.Load(mSettings.mInstallFolder + "/clients"));
    EXPECT_EQ(record.GetClientUid(), ::getuid());
    EXPECT_EQ(record.GetClientExecutables(),
              std::vector<std::string>{HelperBlessing::ExecutableOf(::getpid())});
    const pid_t daemon = ServingPid();
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(HelperBlessing::ExecutableOf(daemon), installed);

    // Asked again before the next installation: the running helper is kept.
    ASSERT_TRUE(HelperBlessing::BlessHelper(kLabel, mSettings)) << Log();
    EXPECT_EQ(ServingPid(), daemon);

    IPCClient client("updater", "UpdaterHelper", 0, true);
    std::string reply;
    const std::string package = mSandbox.Package("p.pkg", 0);
    const Testing::SentPackage sent(package);
    ASSERT_EQ(client.SyncSendWithDescriptors(mSandbox.Request(package), sent.Descriptors(), reply),
              IPCErrorCode::ok);
    EXPECT_EQ(reply, "ok");
}

TEST_F(HelperBlessingTest, AnotherBuildReplacesTheRunningHelper)
{
    ASSERT_TRUE(HelperBlessing::BlessHelper(kLabel, mSettings)) << Log();
    const pid_t first = ServingPid();
    ASSERT_GT(first, 0);

    // The same program with one more byte at its end is another build.
    const std::string newer = mSandbox.mFolder + "/UpdaterHelper";
    fs::copy_file(UPDATER_HELPER_PATH, newer);
    std::ofstream(newer, std::ios::app) << '\n';
    mSettings.mSourceHelper = newer;
    ASSERT_TRUE(HelperBlessing::BlessHelper(kLabel, mSettings)) << Log();
    const pid_t second = ServingPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(HelperBlessing::BuildId(mSettings.mInstallFolder + "/UpdaterHelper"),
              HelperBlessing::BuildId(newer));
}

TEST_F(HelperBlessingTest, RefusesUnsafeFoldersAndForeignServers)
{
    EXPECT_FALSE(HelperBlessing::BlessHelper("org.example.UpdaterHelper", mSettings));

    // Others could replace what root runs from a folder that they can write to.
    fs::create_directories(mSettings.mInstallFolder);
    fs::permissions(mSettings.mInstallFolder, fs::perms(0777));
    EXPECT_FALSE(HelperBlessing::BlessHelper(kLabel, mSettings));
    EXPECT_FALSE(fs::exists(mSettings.mInstallFolder + "/UpdaterHelper"));
    fs::permissions(mSettings.mInstallFolder, fs::perms(0755));

    // A program that is not the installed helper holds the socket: it is left alone.
    const pid_t foreign = Testing::Spawn(
        {UPDATER_HELPER_PATH, "--socket-folder", mSandbox.mFolder + "/run", "--record",
         mSandbox.mFolder + "/none", "--staging-folder", mSandbox.mFolder + "/staging"},
        mSandbox.mFolder + "/foreign.log");
    ASSERT_GT(foreign, 0);
    ASSERT_TRUE(Testing::WaitForPath(ServicePath::SocketPath(kLabel, true)));
    EXPECT_FALSE(HelperBlessing::BlessHelper(kLabel, mSettings));
    EXPECT_EQ(ServingPid(), foreign);
    ::kill(foreign, SIGTERM);
    Testing::WaitFor(foreign);
}

TEST_F(HelperBlessingTest, WithoutRootItNeedsPolkitAndOtherwiseInstallsNothing)
{
    // Here (as in CI) no polkit authority runs, so pkexec cannot grant the rights, or it is
    // not installed at all; either way the answer is false.
    const std::string output = mSandbox.mFolder + "/client.out";
    ASSERT_NE(Testing::RunAndWait(
                  {HELPER_TEST_CLIENT_PATH, mSandbox.mFolder + "/run", "65534", "bless"}, output),
              -1);
    EXPECT_NE(ReadFile(output).find("BLESSED:0"), std::string::npos) << ReadFile(output);
    EXPECT_FALSE(fs::exists(mSandbox.mFolder + "/run/libexec"));
    EXPECT_EQ(ServingPid(), 0);
}

// An installing program that never returns (a hung helper, or pkexec whose authentication never
// ends) is killed at the deadline, with everything that it started, and the blessing fails with
// one line that says so.
TEST_F(HelperBlessingTest, AnInstallationPastItsDeadlineIsKilled)
{
    const std::string hung = mSandbox.mFolder + "/hung-helper";
    const std::string started = mSandbox.mFolder + "/started";
    std::ofstream(hung) << "#!/bin/sh\necho $$ > " << started << "\nexec sleep 60\n";
    ::chmod(hung.c_str(), 0755);
    mSettings.mSourceHelper = hung;
    mSettings.mTimeLimit = std::chrono::milliseconds(500);
    Testing::LogCapture capture({"install"});
    const auto begin = std::chrono::steady_clock::now();
    const bool blessed = HelperBlessing::BlessHelper(kLabel, mSettings);
    const auto took = std::chrono::steady_clock::now() - begin;
    const std::string log = capture.Stop();
    EXPECT_FALSE(blessed);
    // Far below the sleep: the deadline ended the run, not the program.
    EXPECT_LT(took, std::chrono::seconds(30));
    const std::string pid = ReadFile(started);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
    EXPECT_NE(log.find("did not install the helper within 500 ms and was killed"),
              std::string::npos)
        << log;
    EXPECT_EQ(ServingPid(), 0);
}

// A user who leaves pkexec's authentication dialog open: pkexec is killed at the deadline, and
// the blessing fails soon after with one line that says so, leaves no pkexec process behind and
// installs nothing. The updater then reports the installation as failed.
TEST_F(HelperBlessingTest, AnUnansweredPkexecIsKilledAtItsDeadline)
{
    // A pkexec whose dialog is never answered: it notes its pid and arguments, then waits in
    // that one process, as pkexec does.
    const std::string pkexec = mSandbox.mFolder + "/pkexec";
    std::ofstream(pkexec) << "#!/bin/sh\necho \"PKEXEC:$$ $*\"\nexec sleep 600\n";
    ::chmod(pkexec.c_str(), 0755);
    const std::string output = mSandbox.mFolder + "/client.out";
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_NE(Testing::RunAndWait({HELPER_TEST_CLIENT_PATH, mSandbox.mFolder + "/run", "65534",
                                   "bless", pkexec, "1000"},
                                  output),
              -1);
    const auto took = std::chrono::steady_clock::now() - begin;
    const std::string out = ReadFile(output);
    EXPECT_NE(out.find("BLESSED:0"), std::string::npos) << out;
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_NE(out.find("pkexec did not install the helper within 1000 ms and was killed"),
              std::string::npos)
        << out;
    // pkexec was asked to install the helper of the build for the user who ran it.
    const std::size_t at = out.find("PKEXEC:");
    ASSERT_NE(at, std::string::npos) << out;
    std::istringstream line(out.substr(at + 7));
    std::string pid;
    std::string program;
    std::string install;
    std::string uidOption;
    std::string uid;
    line >> pid >> program >> install >> uidOption >> uid;
    EXPECT_EQ(program, UPDATER_HELPER_PATH);
    EXPECT_EQ(install + " " + uidOption + " " + uid, "--install --client-uid 65534");
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << "pkexec " << pid << " is still there";
    EXPECT_FALSE(fs::exists(mSandbox.mFolder + "/run/libexec"));
    EXPECT_EQ(ServingPid(), 0);
}

// The daemon keeps none of the descriptors of the process that started it: a root daemon would
// otherwise hold the updater's connections and files open for as long as it serves.
TEST_F(HelperBlessingTest, TheStartedHelperHoldsNoneOfTheCallersDescriptors)
{
    const std::string marker = mSandbox.mFolder + "/held-by-the-caller";
    std::ofstream(marker) << "open in the process that starts the helper";
    // Without O_CLOEXEC, as a library's descriptor may be: children get it unless they close it.
    const int inherited = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(inherited, 0);
    const bool blessed = HelperBlessing::BlessHelper(kLabel, mSettings);
    ::close(inherited);
    ASSERT_TRUE(blessed) << Log();
    const pid_t daemon = ServingPid();
    ASSERT_GT(daemon, 0);
    int descriptors = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fd"))
    {
        boost::system::error_code error;
        EXPECT_NE(fs::read_symlink(entry.path(), error).string(), marker) << entry.path();
        ++descriptors;
    }
    EXPECT_GE(descriptors, 3);
}

}  // namespace
}  // namespace Norvane::IPC
