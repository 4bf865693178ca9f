// The helper tool as a process: started on a temporary service folder with a fake package
// installer, reached over the link.

#include <gtest/gtest.h>

#include "HelperProcess.h"
#include "helper/HelperRecord.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/linux/IPCClient_linux.h"
#include "interprocess/src/linux/IPCServicePath.h"

namespace Norvane::IPC
{
namespace
{

using namespace Norvane::Helper;

using Testing::HelperSandbox;
using Testing::ReadFile;
using Testing::RunAndWait;
using Testing::Spawn;
using Testing::WaitFor;

class UpdaterHelperTest : public testing::Test
{
protected:
    void SetUp() override { ServicePath::SetFolderOverride(mSandbox.mFolder); }

    void TearDown() override
    {
        if (mPid > 0)
        {
            StopHelper();
        }
        ServicePath::SetFolderOverride("");
    }

    void Record(uid_t uid, const std::string& executable)
    {
        HelperRecord record;
        record.SetClientUid(uid);
        record.AddClientExecutable(executable);
        ASSERT_TRUE(record.Save(mSandbox.mFolder + "/clients"));
    }

    void StartHelper(const std::string& program = UPDATER_HELPER_PATH,
                     const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments = {program,
                                              "--socket-folder",
                                              mSandbox.mFolder,
                                              "--record",
                                              mSandbox.mFolder + "/clients",
                                              "--package-installer",
                                              mSandbox.mFakeInstaller,
                                              "--staging-folder",
                                              mSandbox.mFolder + "/staging"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        mPid = Spawn(arguments, mLogFile);
        ASSERT_GT(mPid, 0);
        ASSERT_TRUE(Testing::WaitForPath(mSandbox.mFolder + "/com.Norvane.UpdaterHelper"))
            << ReadFile(mLogFile);
    }

    // Stops the helper and returns its log; it must have ended cleanly.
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
        const int status = WaitFor(mPid);
        mPid = -1;
        const std::string log = ReadFile(mLogFile);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
        return log;
    }

    // Sends request with the package as the updater does (by default the request's last word).
    std::string Ask(const std::string& request, const std::string& package = std::string())
    {
        const Testing::SentPackage sent(package.empty() ? Testing::SentPackage::PackageOf(request)
                                                        : package);
        IPCClient client("updater", "UpdaterHelper", 10000, true);
        std::string reply;
        EXPECT_EQ(client.SyncSendWithDescriptors(request, sent.Descriptors(), reply),
                  IPCErrorCode::ok)
            << request;
        return reply;
    }

    HelperSandbox mSandbox;
    const std::string mLogFile = mSandbox.mFolder + "/helper.log";
    const std::string mSelf = HelperBlessing::ExecutableOf(::getpid());
    pid_t mPid = -1;
};

TEST_F(UpdaterHelperTest, RecordedClientHasThePackageInstallerRun)
{
    Record(::getuid(), mSelf);
    StartHelper();
    // The installer gets a copy of the package that was sent.
    EXPECT_EQ(Ask(mSandbox.Request(mSandbox.Package("good.pkg", 0))), "ok");
    EXPECT_EQ(mSandbox.Arguments(), "-verboseR\n-target\n/\n-pkg\n0\n");
    // A quoted path is one word, without a shell.
    const std::string spaced = mSandbox.Package("my product $1.pkg", 0);
    EXPECT_EQ(Ask(mSandbox.Request("'" + spaced + "'"), spaced), "ok");

    EXPECT_EQ(Ask(mSandbox.Request(mSandbox.Package("bad.pkg", 3))), "failed: exit status 3");
    EXPECT_EQ(Ask("version"), HelperBlessing::BuildId(UPDATER_HELPER_PATH));

    const std::string log = StopHelper();
    EXPECT_NE(log.find("Package installer exited with status 0"), std::string::npos) << log;
    EXPECT_NE(log.find("Package installer exited with status 3"), std::string::npos) << log;
    // The run's first line maps the log's millisecond counter to the wall clock.
    const std::size_t first = log.find("[LOG] ");
    ASSERT_NE(first, std::string::npos) << log;
    const std::string line = log.substr(first, log.find('\n', first) - first);
    EXPECT_NE(line.find(" | helper          | notice | Start time 20"), std::string::npos) << log;
}

TEST_F(UpdaterHelperTest, InstallsWhatWasSentWhenThePathIsSwappedAfterwards)
{
    Record(::getuid(), mSelf);
    StartHelper();
    const std::string package = mSandbox.Package("product.pkg", 0);
    const std::string swapped = mSandbox.Package("swapped.pkg", 7);
    IPCClient client("updater", "UpdaterHelper", 10000, true);
    {
        const Testing::SentPackage sent(package);
        ASSERT_EQ(client.AsyncSendWithDescriptors(mSandbox.Request(package), sent.Descriptors()),
                  IPCErrorCode::ok);
    }
    // The path names another package (one whose installation would exit with 7) as soon as
    // the request is on its way.
    ASSERT_EQ(::rename(swapped.c_str(), package.c_str()), 0);
    std::string reply;
    ASSERT_EQ(client.ReceiveReply(reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(mSandbox.Arguments(), "-verboseR\n-target\n/\n-pkg\n0\n");
}

TEST_F(UpdaterHelperTest, RefusesEverythingButThePackageInstallerCommand)
{
    Record(::getuid(), mSelf);
    StartHelper();
    const std::string package = mSandbox.Package("product.pkg", 0);
    const std::string marker = mSandbox.mFolder + "/pwned";
    const std::string requests[] = {
        mSandbox.Request(package + "; touch " + marker),
        mSandbox.Request(package + " && touch " + marker),
        mSandbox.Request(package + " | touch " + marker),
        mSandbox.Request("$(touch " + marker + ")"),
        mSandbox.Request("`touch " + marker + "`"),
        mSandbox.Request(package + " > " + marker),
        "run /bin/touch " + marker,
        "run /bin/sh " + mSandbox.mFakeInstaller + " -verboseR -target / -pkg " + package,
        "run " + mSandbox.mFakeInstaller + " -verboseR -target /tmp -pkg " + package,
        "run " + mSandbox.mFakeInstaller + " -verboseR -target / -pkg " + package + " " + package,
        // A directory as the package, and a package that was not sent.
        mSandbox.Request(mSandbox.mFolder),
        mSandbox.Request(mSandbox.mFolder + "/missing.pkg"),
        "touch " + marker,
        "",
    };
    for (const std::string& request : requests)
    {
        const std::string reply = Ask(request);
        EXPECT_EQ(reply.rfind("refused: ", 0), 0u) << request << " -> " << reply;
    }
    EXPECT_FALSE(boost::filesystem::exists(marker));
    EXPECT_FALSE(boost::filesystem::exists(mSandbox.mFolder + "/args")) << "installer ran";
    const std::string log = StopHelper();
    EXPECT_NE(
        log.find("Refused request of pid " + std::to_string(::getpid()) + ": special character ;"),
        std::string::npos)
        << log;
}

TEST_F(UpdaterHelperTest, RefusesAProgramThatWasNotRecorded)
{
    Record(::getuid(), "/usr/bin/updater-elsewhere");
    StartHelper();
    EXPECT_EQ(Ask(mSandbox.Request(mSandbox.Package("product.pkg", 0))),
              "refused: client not allowed");
    EXPECT_FALSE(boost::filesystem::exists(mSandbox.mFolder + "/args"));
    const std::string log = StopHelper();
    EXPECT_NE(log.find("Refused client pid " + std::to_string(::getpid())), std::string::npos)
        << log;
}

TEST_F(UpdaterHelperTest, RefusesAConnectionWhoseProcessStartedTheRecordedProgramLater)
{
    // The recorded program is what the connecting process becomes after it has connected; the
    // request then comes from a forked copy of the program that connected.
    const std::string recorded = boost::filesystem::canonical("/bin/sleep").string();
    Record(::getuid(), recorded);
    StartHelper();
    const std::string output = mSandbox.mFolder + "/client.out";
    const pid_t client =
        Spawn({HELPER_TEST_CLIENT_PATH, mSandbox.mFolder, "-1", "exec-after-connect", recorded,
               mSandbox.Request(mSandbox.Package("product.pkg", 0))},
              output);
    ASSERT_GT(client, 0);
    WaitFor(client);
    std::string printed;
    for (int i = 0; i < 1000 && printed.find("REPLY:") == std::string::npos; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        printed = ReadFile(output);
    }
    EXPECT_NE(printed.find("FIRST:refused: client not allowed\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("REPLY:refused: client not allowed\n"), std::string::npos) << printed;
    EXPECT_FALSE(boost::filesystem::exists(mSandbox.mFolder + "/args")) << "installer ran";
    const std::string log = StopHelper();
    EXPECT_NE(log.find("program " + recorded + ": not the program that connected"),
              std::string::npos)
        << log;
}

TEST_F(UpdaterHelperTest, ServesRootAndTheRecordedUserOnly)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "changing users needs root";
    }
    Record(4242, HELPER_TEST_CLIENT_PATH);
    StartHelper();
    const std::string request = mSandbox.Request(mSandbox.Package("product.pkg", 0));
    const std::string output = mSandbox.mFolder + "/client.out";
    // Another user's connection is closed before anything is read from it: its client sees
    // the link fail (exit status 1) and no reply.
    const struct
    {
        const char* mUid;
        const char* mPrinted;
        int mStatus;
    } cases[] = {
        {"4242", "REPLY:ok\n", 0},
        {"-1", "REPLY:ok\n", 0},  // stays root
        {"65534", "REPLY:\n", 1},
        {"4243", "REPLY:\n", 1},
    };
    for (const auto& entry : cases)
    {
        boost::filesystem::remove(output);
        const int status =
            RunAndWait({HELPER_TEST_CLIENT_PATH, mSandbox.mFolder, entry.mUid, request}, output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == entry.mStatus) << entry.mUid;
        const std::string printed = ReadFile(output);
        EXPECT_NE(printed.find(entry.mPrinted), std::string::npos) << entry.mUid << ": " << printed;
    }
    const std::string log = StopHelper();
    EXPECT_NE(log.find(" uid 65534 program " HELPER_TEST_CLIENT_PATH), std::string::npos) << log;
}

TEST(UpdaterHelperThroughPkexec, TakesTheClientOnlyAndForTheUserWhoRanPkexec)
{
    HelperSandbox sandbox;
    const std::string uid = std::to_string(::getuid());
    const std::string chosen = sandbox.mFolder + "/chosen";
    std::string pkexecUid = "PKEXEC_UID=" + uid;
    char* environment[] = {&pkexecUid[0], nullptr};
    const std::vector<std::string> install = {"--install", "--client-exe", "/bin/true",
                                              "--client-uid", uid};
    const auto with = [&install](std::vector<std::string> extra)
    {
        extra.insert(extra.begin(), install.begin(), install.end());
        return extra;
    };
    // Where the helper goes, what it logs to and runs, which socket it serves, which keys it
    // trusts and where it copies packages are the build's own; the client must be the user who
    // started pkexec; and pkexec starts nothing but the installation (a daemon started there
    // would take its record, keys, staging folder and installer from the user's command line).
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {with({"--install-folder", chosen}), "--install-folder is not taken"},
        {with({"--log-file", chosen}), "--log-file is not taken"},
        {with({"--package-installer", chosen}), "--package-installer is not taken"},
        {with({"--socket-folder", chosen}), "--socket-folder is not taken"},
        {with({"--label", "com.Norvane.Other"}), "--label is not taken"},
        {with({"--trusted-keys", chosen}), "--trusted-keys is not taken"},
        {with({"--staging-folder", chosen}), "--staging-folder is not taken"},
        {{"--install", "--client-exe", "/bin/true", "--client-uid", std::to_string(::getuid() + 1)},
         "must be the user who ran pkexec"},
        {{"--daemon", "--socket-folder", chosen, "--record", chosen, "--trusted-keys", chosen,
          "--staging-folder", chosen, "--package-installer", chosen},
         "only --install is taken"},
        {{"--trusted-keys", chosen, "--staging-folder", chosen}, "only --install is taken"},
    };
    const std::string output = sandbox.mFolder + "/install.out";
    for (const auto& [extra, message] : refused)
    {
        std::vector<std::string> arguments = {UPDATER_HELPER_PATH};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        boost::filesystem::remove(output);
        const int status = RunAndWait(arguments, output, environment);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << message;
        EXPECT_NE(ReadFile(output).find(message), std::string::npos) << ReadFile(output);
        EXPECT_FALSE(boost::filesystem::exists(chosen)) << message;
    }
}

// A helper that trusts no key refuses every package; only a developer's build
// (UPDATER_ALLOW_UNSIGNED) installs it, says so in --version and warns at every installation.
TEST_F(UpdaterHelperTest, WithoutATrustedKeyOnlyADevelopersBuildInstalls)
{
    Record(::getuid(), mSelf);
    const std::string noKeys = mSandbox.mFolder + "/no-keys.pem";
    const std::string package = mSandbox.Package("unsigned.pkg", 0);
    boost::filesystem::remove(package + PackageSignature::kSuffix);
    const struct
    {
        const char* program;
        std::string reply;
        const char* version;
    } cases[] = {
        {UPDATER_HELPER_PATH, "refused: no trusted key in this build",
         "installs packages signed by one of 1 trusted key(s)"},
        {UPDATER_HELPER_ALLOW_UNSIGNED_PATH, "ok", "DEVELOPER BUILD: installs unsigned packages"},
    };
    for (const auto& c : cases)
    {
        const std::string versionOutput = mSandbox.mFolder + "/version.out";
        boost::filesystem::remove(versionOutput);
        const pid_t version = Spawn({c.program, "--version"}, versionOutput);
        ASSERT_GT(version, 0);
        const int status = WaitFor(version);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.program;
        EXPECT_NE(ReadFile(versionOutput).find(c.version), std::string::npos)
            << ReadFile(versionOutput);

        boost::filesystem::remove(mSandbox.mFolder + "/args");
        StartHelper(c.program, {"--trusted-keys", noKeys});
        EXPECT_EQ(Ask(mSandbox.Request(package)), c.reply) << c.program;
        // With a key, the developer's build checks like any other: an unsigned package is
        // refused.
        EXPECT_EQ(boost::filesystem::exists(mSandbox.mFolder + "/args"), c.reply == "ok");
        const std::string log = StopHelper();
        const bool developer = c.reply == "ok";
        EXPECT_EQ(log.find("developer's build that installs unsigned") != std::string::npos,
                  developer)
            << log;
        if (developer)
        {
            StartHelper(c.program);
            EXPECT_EQ(Ask(mSandbox.Request(package)), "refused: the package is not signed");
            StopHelper();
        }
    }
}

}  // namespace
}  // namespace Norvane::IPC
