// The helper tool as a process, against what a hostile local user can do to it (storms of
// malformed frames, held connections, too few descriptors, forged text) and against a package
// installer that never ends. Runs as root (CI does), so that it can act as other users.

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "HelperProcess.h"
#include "helper/HelperRecord.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/IPCFrame.h"
#include "interprocess/src/linux/IPCClient_linux.h"
#include "interprocess/src/linux/IPCServicePath.h"

namespace Norvane::IPC
{
namespace
{

using namespace Norvane::Helper;

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using Testing::ReadFile;
using Testing::WaitUntil;

constexpr uid_t kRecordedUid = 4242;
constexpr uid_t kOtherUid = 65534;

// Resident memory of a process, in KiB.
long ResidentKiB(pid_t pid)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// User and system CPU time that a process has used, in seconds.
double CpuSeconds(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i)
    {
        if (i >= 11)
        {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t DescriptorCount(pid_t pid)
{
    boost::system::error_code error;
    fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? 0 : static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
}

// True when the process no longer runs (gone, or a zombie nobody has collected).
bool Ended(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z';
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    {
        ++count;
    }
    return count;
}

// A 4-byte frame header announcing size bytes of body.
std::string Header(std::uint32_t size)
{
    std::string header(IPCFrame::kHeaderSize, '\0');
    for (std::size_t i = 0; i < IPCFrame::kHeaderSize; ++i)
    {
        header[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFFu);
    }
    return header;
}

// A child process that becomes uid (stays root for 0), opens one connection to the socket for
// each payload, writes the payload on it and keeps every connection open until the holder is
// destroyed, connecting every pause apart. The child only makes system calls, as a child forked
// from a threaded process must.
class ConnectionHolder
{
public:
    ConnectionHolder(uid_t uid, const std::string& socketPath, std::vector<std::string> payloads,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : mPayloads(std::move(payloads))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(mRelease) != 0)
        {
            return;
        }
        mPid = ::fork();
        if (mPid == 0)
        {
            ::close(ready[0]);
            ::close(mRelease[1]);
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            {
                ::_exit(2);
            }
            const timespec interval{0, static_cast<long>(pause.count()) * 1000000};
            for (const std::string& payload : mPayloads)
            {
                ::nanosleep(&interval, nullptr);
                const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (connection >= 0 &&
                    ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
                        0 &&
                    !payload.empty())
                {
                    // The helper may have closed the connection already: no SIGPIPE.
                    ::send(connection, payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
            const char byte = 'r';
            (void)!::write(ready[1], &byte, 1);
            // Until the test closes its end (or ends), at most a minute.
            pollfd release{mRelease[0], POLLIN, 0};
            ::poll(&release, 1, 60000);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(mRelease[0]);
        pollfd readiness{ready[0], POLLIN, 0};
        char byte = 0;
        mReady = mPid > 0 && ::poll(&readiness, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }

    ~ConnectionHolder()
    {
        ::close(mRelease[1]);
        if (mPid > 0)
        {
            Testing::WaitFor(mPid);
        }
    }

    ConnectionHolder(const ConnectionHolder&) = delete;
    ConnectionHolder& operator=(const ConnectionHolder&) = delete;

    // True once every connection has been made (or tried).
    bool Ready() const { return mReady; }

private:
    const std::vector<std::string> mPayloads;
    int mRelease[2] = {-1, -1};
    pid_t mPid = -1;
    bool mReady = false;
};

class HelperUnderAttackTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
        {
            GTEST_SKIP() << "acting as other users needs root";
        }
        ServicePath::SetFolderOverride(mSandbox.mFolder);
        // Writes its pid and the descriptors it holds; "hang" in the package makes it wait for
        // a child that sleeps, so that a kill must reach the whole process group.
        std::ofstream(mInstaller) << "#!/bin/sh\n"
                                  << "echo $$ > " << mSandbox.mFolder << "/installer.pid\n"
                                  << "ls -l /proc/self/fd > " << mSandbox.mFolder << "/fds\n"
                                  << "if [ " << Testing::HelperSandbox::kPayload
                                  << " = hang ]; then\n"
                                  << "  sleep 600 &\n"
                                  << "  echo $! > " << mSandbox.mFolder << "/sleeper.pid\n"
                                  << "  wait\n"
                                  << "fi\n";
        ::chmod(mInstaller.c_str(), 0755);
        HelperRecord record;
        record.SetClientUid(kRecordedUid);
        record.AddClientExecutable(HelperBlessing::ExecutableOf(::getpid()));
        ASSERT_TRUE(record.Save(mSandbox.mFolder + "/clients"));
    }

    void TearDown() override
    {
        if (mPid > 0)
        {
            ::kill(mPid, SIGKILL);
            Testing::WaitFor(mPid);
        }
        // A test that failed may leave a hanging installer: its process group goes too.
        const pid_t sleeper = PidIn("sleeper.pid");
        if (sleeper > 0)
        {
            ::kill(sleeper, SIGKILL);
        }
        ServicePath::SetFolderOverride("");
    }

    void StartHelper(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments = {UPDATER_HELPER_PATH,
                                              "--socket-folder",
                                              mSandbox.mFolder,
                                              "--record",
                                              mSandbox.mFolder + "/clients",
                                              "--package-installer",
                                              mInstaller,
                                              "--staging-folder",
                                              mSandbox.mFolder + "/staging"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        mPid = Testing::Spawn(arguments, mLogFile);
        ASSERT_GT(mPid, 0);
        ASSERT_TRUE(Testing::WaitForPath(mSocket)) << Log();
    }

    void LimitDescriptors(rlim_t count)
    {
        const rlimit limit{count, count};
        ASSERT_EQ(::prlimit(mPid, RLIMIT_NOFILE, &limit, nullptr), 0);
    }

    // Sends SIGTERM and waits up to timeout for the helper to end; its wait status, or -1.
    int Terminate(std::chrono::milliseconds timeout)
    {
        // Never kill(-1, ...), which signals every process.
        if (mPid <= 0)
        {
            return -1;
        }
        ::kill(mPid, SIGTERM);
        int status = -1;
        const bool ended =
            WaitUntil([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, timeout);
        if (!ended)
        {
            return -1;
        }
        mPid = -1;
        return status;
    }

    // Asks the helper as this (recorded) program; the reply or the link's error.
    // The deadline is generous: a helper that answers at all answers well within it.
    std::string Ask(const std::string& request, std::uint32_t timeoutMs = 10000,
                    const std::string& source = "updater")
    {
        const Testing::SentPackage sent(Testing::SentPackage::PackageOf(request));
        IPCClient client(source, "UpdaterHelper", timeoutMs, true);
        std::string reply;
        const IPCErrorCode code =
            client.SyncSendWithDescriptors(request, sent.Descriptors(), reply);
        return code ? "error: " + code.GetErrorMessage() : reply;
    }

    std::string Log() const { return ReadFile(mLogFile); }

    std::string Install(const std::string& package) const
    {
        return "run " + mInstaller + " -verboseR -target / -pkg " + package;
    }

    pid_t PidIn(const std::string& name) const
    {
        return static_cast<pid_t>(std::atol(ReadFile(mSandbox.mFolder + "/" + name).c_str()));
    }

    Testing::HelperSandbox mSandbox;
    const std::string mInstaller = mSandbox.mFolder + "/installer";
    const std::string mSocket = mSandbox.mFolder + "/com.Norvane.UpdaterHelper";
    const std::string mLogFile = mSandbox.mFolder + "/helper.log";
    const std::string mBuildId = HelperBlessing::BuildId(UPDATER_HELPER_PATH);
    pid_t mPid = -1;
};

TEST_F(HelperUnderAttackTest, AnotherUsersStormIsRefusedAtAcceptAndCostsNothing)
{
    StartHelper();
    LimitDescriptors(64);
    ASSERT_EQ(Ask("version"), mBuildId);
    const long memoryBefore = ResidentKiB(mPid);
    const std::size_t descriptorsBefore = DescriptorCount(mPid);

    const std::string package = mSandbox.Package("product.pkg", 0);
    auto frame = [](std::uint8_t flags, const IPCDictionary& dictionary)
    { return IPCFrame::Encode(7, flags, dictionary); };
    const std::string forged =
        frame(IPCFrame::kExpectsReply,
              CreateMessage("intruder\n[LOG] Package installer exited with status 0",
                            "run " + mInstaller + " -verboseR -target / -pkg " + package));
    std::vector<std::string> payloads = {
        forged,
        Header(0),
        Header(0xFFFFFFFFu),
        Header(IPCFrame::kMaxBodySize + 1),
        Header(IPCFrame::kMaxBodySize) + std::string(10, 'x'),
        std::string("\0\0", 2),
        Header(IPCFrame::kMinBodySize) + std::string(IPCFrame::kMinBodySize, '\xff'),
        frame(0x80, CreateMessage("x", "version")),
        frame(IPCFrame::kIsReply, CreateMessage("x", "version")),
        frame(IPCFrame::kExpectsReply, CreateMessage("x", "version")).substr(0, 20),
        std::string(4096, 'A'),
        "",
    };
    // And as many stalled connections, each announcing the largest body.
    for (int i = 0; i < 200; ++i)
    {
        payloads.push_back(Header(IPCFrame::kMaxBodySize) + std::string(10, 'x'));
    }
    ConnectionHolder attacker(kOtherUid, mSocket, payloads);
    ASSERT_TRUE(attacker.Ready());

    // Connections are accepted in order: once this one is answered, every connection of the
    // attacker has been taken and refused.
    // Served within a generous deadline: a helper stuck behind them would not answer at all.
    const auto start = Clock::now();
    EXPECT_EQ(Ask("version"), mBuildId);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

    // While the attacker still holds its end of them, the helper is idle and quiet: over a long
    // window it uses a small part of the CPU time that a spinning thread would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpuBefore = CpuSeconds(mPid);
    const std::size_t logBefore = Log().size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(CpuSeconds(mPid) - cpuBefore, 0.5);
    EXPECT_EQ(Log().size(), logBefore);
    EXPECT_LT(ResidentKiB(mPid) - memoryBefore, 8 * 1024);
    EXPECT_LE(DescriptorCount(mPid), descriptorsBefore);

    const std::string log = Log();
    EXPECT_NE(log.find("uid " + std::to_string(kOtherUid) + " program "), std::string::npos) << log;
    EXPECT_EQ(log.find("intruder"), std::string::npos) << "another user's text reached the log";
    EXPECT_EQ(log.find("Package installer exited"), std::string::npos);
    EXPECT_FALSE(fs::exists(mSandbox.mFolder + "/installer.pid")) << "the installer ran";
}

TEST_F(HelperUnderAttackTest, RefusalsAreLoggedAtABoundedRate)
{
    StartHelper();
    const std::string refusal = "uid " + std::to_string(kOtherUid) + " program ";
    {
        // Spaced out, so that the log keeps up with every line the helper writes.
        ConnectionHolder other(kOtherUid, mSocket, std::vector<std::string>(20, ""),
                               std::chrono::milliseconds(3));
        ASSERT_TRUE(other.Ready());
    }
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), refusal) >= 10; }, std::chrono::seconds(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Count(Log(), refusal), 10u) << Log();

    // A second later the next refusal is logged again, with the count of those left out.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ConnectionHolder later(kOtherUid, mSocket, {""});
    ASSERT_TRUE(later.Ready());
    EXPECT_TRUE(WaitUntil(
        [&]
        { return Log().find("(and 10 more clients since the last report)") != std::string::npos; },
        std::chrono::seconds(2)))
        << Log();
}

TEST_F(HelperUnderAttackTest, ClientConnectionsAreCappedAndMustDeliverInTime)
{
    StartHelper();
    ASSERT_EQ(Ask("version"), mBuildId);
    const long memoryBefore = ResidentKiB(mPid);
    const std::size_t descriptorsBefore = DescriptorCount(mPid);
    // The recorded user passes the check at accept; its stalled requests announce the largest
    // body and deliver ten bytes of it.
    const std::vector<std::string> stalled(200,
                                           Header(IPCFrame::kMaxBodySize) + std::string(10, 'x'));
    ConnectionHolder holder(kRecordedUid, mSocket, stalled);
    ASSERT_TRUE(holder.Ready());
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Closed a connection: ") > 0; },
                          std::chrono::seconds(2)))
        << Log();

    // Memory follows the bytes received, not the sizes announced; the cap bounds the rest.
    EXPECT_LT(ResidentKiB(mPid) - memoryBefore, 16 * 1024);
    EXPECT_LE(DescriptorCount(mPid), descriptorsBefore + 32);
    // The over-cap connections are reported, but not one line each.
    EXPECT_LT(Count(Log(), "Closed a connection: "), 5u);

    // Past the request deadline every stalled connection is closed.
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount(mPid) <= descriptorsBefore; },
                          std::chrono::seconds(8)))
        << DescriptorCount(mPid) << " descriptors, " << descriptorsBefore << " before";
    EXPECT_EQ(Ask("version"), mBuildId);
}

TEST_F(HelperUnderAttackTest, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime opens descriptors of its own to check memory; without any left it
    // reports errors that are none (an invalid vptr in the log's streams) and ends the helper.
    GTEST_SKIP() << "needs a helper that can run out of descriptors; not under AddressSanitizer";
#endif
    StartHelper();
    LimitDescriptors(24);
    // Root passes every check at accept, so its held connections use up the descriptors.
    ConnectionHolder holder(0, mSocket, std::vector<std::string>(60, std::string("\0\0", 2)));
    ASSERT_TRUE(holder.Ready());
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Accept failed: ") != std::string::npos; },
                          std::chrono::seconds(2)))
        << Log();

    // No spin: over a long window the accept loop uses a small part of the CPU time that a
    // spinning thread would.
    const double cpuBefore = CpuSeconds(mPid);
    const std::size_t logBefore = Log().size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(CpuSeconds(mPid) - cpuBefore, 0.5);
    // At most a line a second.
    EXPECT_LT(Log().size() - logBefore, 900u) << Log().substr(logBefore);
}

// Besides the standard descriptors, the installer gets only its package: the sealed memory
// copy of a small package, read-only, as descriptor 3.
TEST_F(HelperUnderAttackTest, TheInstallerSeesOnlyStandardDescriptors)
{
    StartHelper();
    // Open connections of a served client and of another user while the installer runs.
    ConnectionHolder client(0, mSocket, std::vector<std::string>(10, ""));
    ConnectionHolder other(kOtherUid, mSocket, std::vector<std::string>(10, ""));
    ASSERT_TRUE(client.Ready() && other.Ready());
    ASSERT_EQ(Ask(Install(mSandbox.Package("product.pkg", 0)), 10000), "ok");

    std::set<std::string> descriptors;
    std::string input;
    std::string package;
    std::istringstream listing(ReadFile(mSandbox.mFolder + "/fds"));
    for (std::string line; std::getline(listing, line);)
    {
        const std::size_t arrow = line.find(" -> ");
        if (line.empty() || line[0] != 'l' || arrow == std::string::npos)
        {
            continue;
        }
        const std::string target = line.substr(arrow + 4);
        const std::string number =
            line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
        // ls's own handle on the listed folder.
        if (target.rfind("/proc/", 0) == 0)
        {
            continue;
        }
        descriptors.insert(number);
        if (number == "0")
        {
            input = target;
        }
        if (number == "3")
        {
            // The link's mode is the descriptor's: "lr-x" reads only.
            package = line.substr(0, 4) + " " + target;
        }
    }
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3"}))
        << ReadFile(mSandbox.mFolder + "/fds");
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(package, "lr-x /memfd:package (deleted)") << ReadFile(mSandbox.mFolder + "/fds");
}

TEST_F(HelperUnderAttackTest, ClientTextIsLoggedEscaped)
{
    StartHelper();
    const std::string source = "updater\n[LOG] Package installer exited with status 0\x1b[2J";
    ASSERT_EQ(Ask("version", 10000, source), mBuildId);
    const std::string escaped =
        "Request from \"updater\\n[LOG] Package installer exited with status 0\\x1b[2J\"";
    EXPECT_TRUE(WaitUntil([&] { return Log().find(escaped) != std::string::npos; },
                          std::chrono::seconds(2)))
        << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find("\n[LOG] Package installer"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(HelperUnderAttackTest, AnInstallerPastTheTimeLimitIsKilledAndTheRequestFails)
{
    StartHelper({"--installer-time-limit", "1"});
    const std::string package = mSandbox.SignedPackage("hang.pkg", "hang");
    const auto start = Clock::now();
    EXPECT_EQ(Ask(Install(package), 10000), "failed: time limit of 1 s reached");
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, std::chrono::seconds(4));
    // The installer and what it started, as one process group.
    EXPECT_TRUE(WaitUntil([&] { return Ended(PidIn("installer.pid")); }, std::chrono::seconds(2)));
    EXPECT_TRUE(WaitUntil([&] { return Ended(PidIn("sleeper.pid")); }, std::chrono::seconds(2)));
    EXPECT_EQ(Ask("version"), mBuildId);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Log().find("Package installer killed after the time limit of 1 s") !=
                   std::string::npos;
        },
        std::chrono::seconds(2)))
        << Log();
}

TEST_F(HelperUnderAttackTest, SigtermEndsTheHelperDuringAHangingInstall)
{
    StartHelper();
    const std::string package = mSandbox.SignedPackage("hang.pkg", "hang");
    std::string reply;
    std::thread asking([&] { reply = Ask(Install(package), 10000); });
    const bool hanging = Testing::WaitForPath(mSandbox.mFolder + "/sleeper.pid");
    const auto start = Clock::now();
    const int status = Terminate(std::chrono::seconds(5));
    asking.join();
    ASSERT_TRUE(hanging) << Log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Log();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(reply, "ok");
    EXPECT_TRUE(WaitUntil([&] { return Ended(PidIn("sleeper.pid")); }, std::chrono::seconds(2)));
    EXPECT_FALSE(fs::exists(mSocket));
}

}  // namespace
}  // namespace Norvane::IPC
