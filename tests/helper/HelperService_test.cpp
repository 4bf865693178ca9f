#include "helper/HelperService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>

#include "HelperProcess.h"
#include "helper/HelperRecord.h"
#include "helper/LogText.h"
#include "helper/PackageCheck.h"
#include "interprocess/src/HelperBlessing.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/PackageStatement.h"
#include "support/FileText.h"
#include "support/LogCapture.h"

namespace Norvane::IPC
{
namespace
{

using namespace Norvane::Helper;

using namespace std::string_literals;
using Words = std::vector<std::string>;

class HelperServiceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/helperXXXXXX";
        mFolder = ::mkdtemp(pattern);
        mPackage = mFolder + "/product.pkg";
        std::ofstream(mPackage) << "package";
        mRecordFile = mFolder + "/clients";
    }
    void TearDown() override { boost::filesystem::remove_all(mFolder); }

    void Record(uid_t uid, const std::string& executable)
    {
        HelperRecord record;
        record.SetClientUid(uid);
        record.AddClientExecutable(executable);
        ASSERT_TRUE(record.Save(mRecordFile));
    }

    std::string mFolder;
    std::string mPackage;
    std::string mRecordFile;
    const std::string mInstaller = "/opt/test/package-installer";
};

TEST_F(HelperServiceTest, ServesOnlyRecordedClients)
{
    const std::string self = HelperBlessing::ExecutableOf(::getpid());
    HelperService service(mRecordFile, mInstaller, "build 1");
    // Peers as accepted: bound to the program that this process runs.
    const auto accepted = [](uid_t uid)
    {
        IPCServer::Peer peer{::getpid(), uid, uid};
        EXPECT_TRUE(IPCServer::ReadProgramIdentity(peer.mPid, peer));
        return peer;
    };
    const IPCServer::Peer root = accepted(0);
    const IPCServer::Peer recordedUser = accepted(4242);
    const IPCServer::Peer otherUser = accepted(4243);

    EXPECT_EQ(service.Process("version", root), "refused: client not allowed") << "no record";
    EXPECT_TRUE(service.AllowsPeer(root));
    EXPECT_FALSE(service.AllowsPeer(recordedUser)) << "no record";
    Record(4242, self);
    // At accept only the user counts; the program is checked with each request.
    EXPECT_TRUE(service.AllowsPeer(root));
    EXPECT_TRUE(service.AllowsPeer(recordedUser));
    EXPECT_FALSE(service.AllowsPeer(otherUser));
    EXPECT_EQ(service.Process("version", root), "build 1");
    EXPECT_EQ(service.Process("version", recordedUser), "build 1");
    EXPECT_EQ(service.Process("version", otherUser), "refused: client not allowed");
    Record(4242, "/bin/true");
    EXPECT_EQ(service.Process("version", root), "refused: client not allowed");
    EXPECT_EQ(service.Process("version", recordedUser), "refused: client not allowed");

    Record(4242, self);
    const std::string unknown = service.Process("hello", recordedUser);
    EXPECT_EQ(unknown, "refused: unknown request");
    EXPECT_EQ(
        service.Process("run " + mInstaller + " -verboseR -target / -pkg " + mPackage + "; id",
                        recordedUser),
        "refused: special character ;");

    // A connection bound to another program (or to none) is refused even for the recorded
    // program: its process started that program after connecting.
    IPCServer::Peer otherProgram = recordedUser;
    otherProgram.mProgramInode += 1;
    IPCServer::Peer unknownProgram = recordedUser;
    unknownProgram.mProgramDevice = 0;
    unknownProgram.mProgramInode = 0;
    EXPECT_EQ(service.Process("version", otherProgram), "refused: client not allowed");
    EXPECT_EQ(service.Process("version", unknownProgram), "refused: client not allowed");
}

// The installed helper also serves, without a record, a process of any user that runs the
// installed updater, when polkit authorises that process for the update action: pkcheck is
// asked about that very process (pid, start time, uid), never with a dialog, under a deadline.
TEST_F(HelperServiceTest, ServesTheInstalledUpdaterThatPolkitAuthorises)
{
    const std::string self = HelperBlessing::ExecutableOf(::getpid());
    const std::string action = "com.Norvane.UpdaterHelper.update";
    const std::string pkcheck = mFolder + "/pkcheck";
    const std::string asked = mFolder + "/asked";
    const std::string answer = mFolder + "/answer";
    // Notes its pid and arguments, then answers as the file says: yes, no, or never.
    std::ofstream(pkcheck) << "#!/bin/sh\necho \"$$ $*\" >> " << asked << "\ncase \"$(cat "
                           << answer << ")\" in\nyes) exit 0 ;;\nhang) exec sleep 600 ;;\n"
                           << "*) exit 1 ;;\nesac\n";
    ::chmod(pkcheck.c_str(), 0755);
    IPCServer::Peer accepted{::getpid(), 4243, 4243};
    ASSERT_TRUE(IPCServer::ReadProgramIdentity(accepted.mPid, accepted));
    ASSERT_NE(accepted.mStartTime, 0u);
    const std::string subject =
        std::to_string(accepted.mPid) + "," + std::to_string(accepted.mStartTime) + ",4243";

    const struct
    {
        const char* mName;
        std::string mProgram;
        std::string mPkcheck;
        const char* mAnswer;
        // The peer's process started another program after it connected.
        bool mExecedSince;
        // A record names this user and program.
        bool mRecorded;
        bool mAcceptedAtConnect;
        bool mServed;
        bool mAsked;
        // What the refusal's log line says after the program; none when served.
        std::optional<std::string> mLogged;
    } kCases[] = {
        {"polkit authorises", self, pkcheck, "yes", false, false, true, true, true, std::nullopt},
        {"polkit refuses", self, pkcheck, "no", false, false, true, false, true,
         ": polkit does not authorise it for " + action + " (pkcheck status 1)"},
        {"pkcheck never answers", self, pkcheck, "hang", false, false, true, false, true,
         ": pkcheck did not answer within 300 ms"},
        {"another program", "/usr/bin/updater", pkcheck, "yes", false, false, false, false, false,
         ""},
        {"no pkcheck", self, mFolder + "/missing", "yes", false, false, true, false, false,
         ": cannot start " + mFolder + "/missing: No such file or directory"},
        {"another program since it connected", self, pkcheck, "yes", true, false, true, false,
         false, ": not the program that connected"},
        {"a recorded client is not asked about", self, pkcheck, "no", false, true, true, true,
         false, std::nullopt},
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.mName);
        std::ofstream(answer) << c.mAnswer;
        boost::filesystem::remove(asked);
        boost::filesystem::remove(mRecordFile);
        if (c.mRecorded)
        {
            Record(4243, self);
        }
        HelperPolicy policy;
        policy.mSessionClients.mProgram = c.mProgram;
        policy.mSessionClients.mAction = action;
        policy.mSessionClients.mPkcheck = c.mPkcheck;
        policy.mSessionClients.mPkcheckDeadline = std::chrono::milliseconds(300);
        HelperService service(mRecordFile, mInstaller, "build 1", std::chrono::seconds(60), "",
                              HelperService::kDefaultStagingRoot, policy);
        IPCServer::Peer peer = accepted;
        if (c.mExecedSince)
        {
            peer.mProgramInode += 1;
        }
        EXPECT_EQ(service.AllowsPeer(peer), c.mAcceptedAtConnect);
        Testing::LogCapture capture({"helper"});
        const auto begin = std::chrono::steady_clock::now();
        const std::string reply = service.Process("version", peer);
        const auto took = std::chrono::steady_clock::now() - begin;
        const std::string log = capture.Stop();
        EXPECT_EQ(reply, c.mServed ? "build 1" : "refused: client not allowed");
        EXPECT_LT(took, std::chrono::seconds(10));
        if (!c.mLogged)
        {
            EXPECT_EQ(log.find("Refused"), std::string::npos) << log;
        }
        else
        {
            EXPECT_NE(log.find("Refused client pid " + std::to_string(peer.mPid) +
                               " uid 4243 program " + self + *c.mLogged + "\n"),
                      std::string::npos)
                << log;
        }
        if (!c.mAsked)
        {
            EXPECT_FALSE(boost::filesystem::exists(asked));
            continue;
        }
        // Asked once, about this process, without letting polkit ask the user anything; and
        // gone once answered (killed at the deadline when it does not answer).
        std::ifstream lines(asked);
        std::string pid;
        std::string arguments;
        lines >> pid;
        std::getline(lines >> std::ws, arguments);
        EXPECT_EQ(arguments, "--action-id " + action + " --process " + subject);
        EXPECT_FALSE(std::getline(lines, arguments)) << "asked again: " << arguments;
        EXPECT_FALSE(boost::filesystem::exists("/proc/" + pid)) << "pkcheck " << pid;
    }
}

TEST_F(HelperServiceTest, InstallsACopyOfWhatTheSentDescriptorReadsAndNothingElse)
{
    // The installer keeps the content of the package it was given.
    const std::string installer = mFolder + "/installer";
    const std::string installed = mFolder + "/installed";
    std::ofstream(installer) << "#!/bin/sh\ncat \"$5\" > " << installed << "\n";
    ::chmod(installer.c_str(), 0755);
    const std::string staging = mFolder + "/staging";
    // The copy is what is checked and installed; a developer's build that trusts no key shows it
    // without a signed Debian package.
    HelperPolicy unsigned_;
    unsigned_.mAllowUnsigned = true;
    HelperService service(mRecordFile, installer, "build", std::chrono::seconds(60), "", staging,
                          unsigned_);
    Record(::getuid(), HelperBlessing::ExecutableOf(::getpid()));
    IPCServer::Peer peer{::getpid(), ::getuid(), ::getgid()};
    ASSERT_TRUE(IPCServer::ReadProgramIdentity(peer.mPid, peer));
    const std::string request = "run " + installer + " -verboseR -target / -pkg " + mPackage;
    const auto run = [&](int descriptor)
    {
        IPCDictionary message = CreateMessage("updater", request);
        EXPECT_TRUE(descriptor < 0 || message.SetDescriptor(kPropertyPackage, descriptor));
        const IPCDictionary answer = service.HandleRequest(message, peer);
        const std::string* reply = answer.GetData(kPropertyMessage);
        return reply == nullptr ? std::string("no reply") : *reply;
    };
    const auto read = [](const std::string& path) { return Testing::ReadFile(path); };

    // The package is opened, then its path names another file: the installer gets a copy of
    // what was opened, read from its start whatever the offset that the sender left.
    const int sent = ::open(mPackage.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sent, 0);
    ASSERT_EQ(::lseek(sent, 3, SEEK_SET), 3);
    std::ofstream(mFolder + "/swapped") << "swapped";
    ASSERT_EQ(::rename((mFolder + "/swapped").c_str(), mPackage.c_str()), 0);
    EXPECT_EQ(run(sent), "ok");
    ::close(sent);
    EXPECT_EQ(read(installed), "package");
    EXPECT_TRUE(boost::filesystem::is_empty(staging)) << "the copy outlived the request";

    // Without a descriptor, or with one that reads no regular file, nothing runs.
    boost::filesystem::remove(installed);
    int pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const std::pair<int, std::string> refused[] = {
        {-1, "refused: the package was not sent"},
        {::open(mFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
         "refused: the package is not a regular file"},
        {::open("/dev/null", O_RDONLY | O_CLOEXEC), "refused: the package is not a regular file"},
        {pipe[0], "refused: the package is not a regular file"},
    };
    for (const auto& [descriptor, reply] : refused)
    {
        EXPECT_EQ(run(descriptor), reply) << descriptor;
        if (descriptor >= 0)
        {
            ::close(descriptor);
        }
    }
    ::close(pipe[1]);
    EXPECT_FALSE(boost::filesystem::exists(installed));

    // A copy left by a helper that was killed during its request goes when the next one starts
    // serving; a copy of a helper that still runs stays, and so does a folder of an older
    // build's naming until no request can be using it.
    const std::string running = PackageCheck::ProcessMark(::getpid());
    ASSERT_FALSE(running.empty());
    const std::string pid = std::to_string(::getpid());
    const std::pair<std::string, bool> copies[] = {
        {"request." + running + "-Abc123", true},
        {"request." + pid + ".1-Abc123", false},
        {"request.999999999.5-Abc123", false},
        {"request.fresh", true},
        {"request.old", false},
        {"keep", true},
    };
    for (const auto& [name, kept] : copies)
    {
        boost::filesystem::create_directories(staging + "/" + name + "/sub");
        std::ofstream(staging + "/" + name + "/package.deb") << "left";
    }
    boost::filesystem::last_write_time(staging + "/request.old", std::time(nullptr) - 2 * 3600);
    service.RemoveStaleCopies();
    for (const auto& [name, kept] : copies)
    {
        EXPECT_EQ(boost::filesystem::exists(staging + "/" + name), kept) << name;
    }
}

// A package that is small against the memory that the system can spare is staged in a sealed
// memory file that root's installer reads through the helper's descriptor table and cannot
// change; a larger one is staged on disk as before.
TEST_F(HelperServiceTest, StagesInMemoryWhenThereIsRoomElseOnDisk)
{
    const std::string installer = mFolder + "/installer";
    const std::string path = mFolder + "/path";
    const std::string installed = mFolder + "/installed";
    const std::string appended = mFolder + "/appended";
    const std::string later = mFolder + "/later";
    // A child of the installer reads the copy once the request is over, as an installer whose
    // helper was killed does.
    std::ofstream(installer) << "#!/bin/sh\n"
                             << "printf '%s' \"$5\" > " << path << "\n"
                             << "cat \"$5\" > " << installed << "\n"
                             << "if echo more >> \"$5\"; then echo yes; else echo no; fi > "
                             << appended << "\n"
                             << "(sleep 0.5; cat \"$5\" > " << later << ".new && mv " << later
                             << ".new " << later << ") &\n";
    ::chmod(installer.c_str(), 0755);
    const std::string staging = mFolder + "/staging";
    Record(::getuid(), HelperBlessing::ExecutableOf(::getpid()));
    IPCServer::Peer peer{::getpid(), ::getuid(), ::getgid()};
    ASSERT_TRUE(IPCServer::ReadProgramIdentity(peer.mPid, peer));
    const struct
    {
        const char* mLabel;
        std::uint64_t mMaxMemoryCopy;
        bool mInMemory;
    } cases[] = {
        {"bounded by the memory alone", UINT64_MAX, true},
        {"as large as the bound", 7, true},  // "package" is 7 bytes
        {"a byte larger than the bound", 6, false},
        {"never in memory", 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mLabel);
        boost::filesystem::remove(later);
        // What the installer is given is the subject, not the signature.
        HelperPolicy policy;
        policy.mAllowUnsigned = true;
        policy.mCopyLimits.mMaxMemoryCopy = c.mMaxMemoryCopy;
        HelperService service(mRecordFile, installer, "build", std::chrono::seconds(60), "",
                              staging, policy);
        IPCDictionary message =
            CreateMessage("updater", "run " + installer + " -verboseR -target / -pkg " + mPackage);
        const int sent = ::open(mPackage.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(message.SetDescriptor(kPropertyPackage, sent));
        const IPCDictionary answer = service.HandleRequest(message, peer);
        ::close(sent);
        const std::string* reply = answer.GetData(kPropertyMessage);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(*reply, "ok");
        EXPECT_EQ(Testing::ReadFile(installed), "package");
        const std::string given = Testing::ReadFile(path);
        if (c.mInMemory)
        {
            EXPECT_EQ(given, PackageCheck::kToolPath);
            // Not even root's installer can change the copy it was given.
            EXPECT_EQ(Testing::ReadFile(appended), "no\n");
            // The copy lives on with the installer's processes after the request.
            EXPECT_TRUE(Testing::WaitForPath(later)) << "the installer's child lost the copy";
            EXPECT_EQ(Testing::ReadFile(later), "package");
        }
        else
        {
            EXPECT_EQ(given.rfind(staging + "/request.", 0), 0u) << given;
        }
        EXPECT_TRUE(boost::filesystem::is_empty(staging)) << "the copy outlived the request";
    }
}

TEST_F(HelperServiceTest, AStagedMemoryFileCannotBeWrittenGrownOrShrunk)
{
    // The bound that decides where a package goes follows the memory: never nothing, and never
    // more than a quarter of it.
    const std::uint64_t bound = PackageCheck::MemoryBound(PackageCheck::Limits());
    const std::uint64_t memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                 static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_GT(bound, 0u);
    EXPECT_LE(bound, memory / 4);

    std::atomic<bool> stop{false};
    PackageCheck check(mFolder + "/staging", stop);
    const int sent = ::open(mPackage.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why;
    ASSERT_TRUE(check.Stage(sent, -1, mPackage, why)) << why;
    ::close(sent);
    ASSERT_TRUE(check.StagedInMemory());
    // The tools' descriptor reads only; root opens the file for writing through it.
    ASSERT_GE(check.ToolDescriptor(), 0);
    EXPECT_EQ(::fcntl(check.ToolDescriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
    const std::string path = "/proc/self/fd/" + std::to_string(check.ToolDescriptor());
    const int copy = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(copy, 0) << std::strerror(errno);
    EXPECT_EQ(::fcntl(copy, F_GET_SEALS), F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    const std::pair<const char*, std::function<bool()>> changes[] = {
        {"write", [&] { return ::pwrite(copy, "P", 1, 0) == 1; }},
        {"append", [&] { return ::pwrite(copy, "more", 4, 7) == 4; }},
        {"grow", [&] { return ::ftruncate(copy, 4096) == 0; }},
        {"shrink", [&] { return ::ftruncate(copy, 0) == 0; }},
        {"map for writing",
         [&]
         {
             void* mapped = ::mmap(nullptr, 7, PROT_READ | PROT_WRITE, MAP_SHARED, copy, 0);
             return mapped != MAP_FAILED && ::munmap(mapped, 7) == 0;
         }},
        {"change the seals", [&] { return ::fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE) == 0; }},
    };
    for (const auto& [name, change] : changes)
    {
        errno = 0;
        EXPECT_FALSE(change()) << name;
        EXPECT_EQ(errno, EPERM) << name;
    }
    ::close(copy);
    EXPECT_EQ(Testing::ReadFile(path), "package");
}

TEST_F(HelperServiceTest, TheInstallersOutputIsLoggedEscaped)
{
    // The package's own scripts write what they like: a line that looks like one of the log's
    // own, a carriage return and a terminal escape sequence that would hide it.
    const std::string installer = mFolder + "/installer";
    std::ofstream(installer) << "#!/bin/sh\n"
                             << "printf 'Unpacking\\n| error  | forged\\r\\033[2Khidden\\n'\n"
                             << "echo on-stderr >&2\n";
    ::chmod(installer.c_str(), 0755);
    // What the installer writes is the subject here, not the signature: a developer's build
    // that trusts no key runs it on the unsigned test package.
    HelperPolicy unsigned_;
    unsigned_.mAllowUnsigned = true;
    HelperService service(mRecordFile, installer, "build", std::chrono::seconds(60), "",
                          mFolder + "/staging", unsigned_);
    Record(::getuid(), HelperBlessing::ExecutableOf(::getpid()));
    IPCServer::Peer peer{::getpid(), ::getuid(), ::getgid()};
    ASSERT_TRUE(IPCServer::ReadProgramIdentity(peer.mPid, peer));
    const int sent = ::open(mPackage.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sent, 0);
    IPCDictionary message =
        CreateMessage("updater", "run " + installer + " -verboseR -target / -pkg " + mPackage);
    ASSERT_TRUE(message.SetDescriptor(kPropertyPackage, sent));
    Testing::LogCapture capture({"helper"});
    const IPCDictionary answer = service.HandleRequest(message, peer);
    const std::string log = capture.Stop();
    ::close(sent);
    const std::string* reply = answer.GetData(kPropertyMessage);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(*reply, "ok");
    for (const std::string line : {"| Package installer: Unpacking\n",
                                   "| Package installer: | error  | forged\\r\\x1b[2Khidden\n",
                                   "| Package installer: on-stderr\n"})
    {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
    EXPECT_EQ(log.find_first_of("\r\x1b"), std::string::npos) << log;
}

// A package read from a FUSE file system that never answers: the copy is ended, by its stall
// limit or by the helper's stop, and the request is refused in bounded time.
TEST_F(HelperServiceTest, ACopyThatNeverReadsAnythingIsEnded)
{
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
    {
        GTEST_SKIP() << "mounting the test's FUSE file system needs root and /dev/fuse";
    }
    const std::string mountPoint = mFolder + "/fuse";
    boost::filesystem::create_directory(mountPoint);
    const pid_t server = Testing::Spawn({STALLING_FUSE_PATH, mountPoint}, mFolder + "/fuse.log");
    ASSERT_GT(server, 0);
    const std::string file = mountPoint + "/package.deb";
    const bool mounted = Testing::WaitForPath(file);
    const int package = mounted ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    const std::string staging = mFolder + "/staging";
    struct Case
    {
        const char* mName;
        std::chrono::milliseconds mStallLimit;
        std::chrono::milliseconds mStopAfter;
        std::uint64_t mMaxMemoryCopy;  // UINT64_MAX: the 1 MiB file is staged in memory
        bool mHashed = false;          // sent with a statement: the copy is hashed as it goes
    };
    const Case cases[] = {
        {"the stall limit passes, in memory", std::chrono::milliseconds(300), std::chrono::hours(1),
         UINT64_MAX},
        {"the helper stops, in memory", PackageCheck::kDefaultCopyStallLimit,
         std::chrono::milliseconds(300), UINT64_MAX},
        {"the stall limit passes, on disk", std::chrono::milliseconds(300), std::chrono::hours(1),
         0},
        {"the helper stops, on disk", PackageCheck::kDefaultCopyStallLimit,
         std::chrono::milliseconds(300), 0},
        {"the stall limit passes, hashed", std::chrono::milliseconds(300), std::chrono::hours(1),
         UINT64_MAX, true},
        {"the helper stops, hashed", PackageCheck::kDefaultCopyStallLimit,
         std::chrono::milliseconds(300), 0, true},
    };
    // A well-formed statement (of other bytes): it has the copy hashed while it waits.
    std::string privateKey;
    std::string publicKey;
    std::string statement;
    EXPECT_TRUE(PackageSignature::MakeKeyPair(privateKey, publicKey));
    EXPECT_TRUE(PackageStatement::Make(privateKey, "other bytes", statement));
    std::ofstream(mFolder + "/statement", std::ios::binary) << statement;
    const int signature = ::open((mFolder + "/statement").c_str(), O_RDONLY | O_CLOEXEC);
    for (const Case& row : cases)
    {
        if (package < 0)
        {
            ADD_FAILURE() << "the FUSE file cannot be opened: "
                          << Testing::ReadFile(mFolder + "/fuse.log");
            break;
        }
        SCOPED_TRACE(row.mName);
        std::atomic<bool> stop{false};
        auto copy = std::async(std::launch::async,
                               [&]
                               {
                                   PackageCheck::Limits limits;
                                   limits.mMaxMemoryCopy = row.mMaxMemoryCopy;
                                   PackageCheck check(staging, stop, limits, row.mStallLimit);
                                   std::string why;
                                   const bool copied = check.Stage(
                                       package, row.mHashed ? signature : -1, file, why);
                                   return std::make_pair(copied, why);
                               });
        if (copy.wait_for(row.mStopAfter) != std::future_status::ready)
        {
            stop.store(true);
        }
        // Generous: only a copy that waits for the read itself comes near it.
        if (copy.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the copy waits for a read that never answers";
            ::kill(server, SIGKILL);
        }
        const auto [staged, reason] = copy.get();
        EXPECT_FALSE(staged);
        EXPECT_EQ(reason, "the package cannot be read");
        EXPECT_TRUE(boost::filesystem::is_empty(staging)) << "the copy outlived the check";
    }
    if (package >= 0)
    {
        ::close(package);
    }
    ::close(signature);
    // Ending the server ends the reads that it held; the mount goes with it.
    ::kill(server, SIGKILL);
    Testing::WaitFor(server);
    ::umount2(mountPoint.c_str(), MNT_DETACH);
}

// Bytes that differ from block to block, so that a copy of the wrong part of a file shows.
std::string PackageBytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes)
    {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The packages of these tests are no Debian packages: a check that accepts the signature goes
// on to read their fields, and ends there.
const std::string kSignatureAccepted = "the package's name and version cannot be read";

// A statement is checked against the helper's copy, hashed while it was made: a client that
// changes its file after the copy changes nothing, and a package that changed while it was
// copied, or does not match the statement, is refused.
class StatementCheckTest : public HelperServiceTest
{
protected:
    void SetUp() override
    {
        HelperServiceTest::SetUp();
        std::string publicKey;
        ASSERT_TRUE(PackageSignature::MakeKeyPair(mPrivateKey, publicKey));
        ASSERT_TRUE(mKeys.LoadKeys(publicKey));
    }

    // Writes name's content and its signature file, and returns the file's path.
    std::string WritePackage(const std::string& name, const std::string& content,
                             const std::string& signature)
    {
        const std::string path = mFolder + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        std::ofstream(path + ".sig", std::ios::binary | std::ios::trunc) << signature;
        return path;
    }

    std::string Statement(const std::string& content) const
    {
        std::string text;
        EXPECT_TRUE(PackageStatement::Make(mPrivateKey, content, text));
        return text;
    }

    // Stages the package that path names with its signature file as a client sends them; then
    // change(), then the check: the reason for its refusal, or "" when it may be installed.
    // copied: what the copy holds when it was made.
    std::string StageAndCheck(const std::string& path, std::uint64_t maxMemoryCopy,
                              const std::function<void()>& change, std::string* copied = nullptr)
    {
        std::atomic<bool> stop{false};
        PackageCheck::Limits limits;
        limits.mMaxMemoryCopy = maxMemoryCopy;
        PackageCheck check(mFolder + "/staging", stop, limits);
        const int package = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const int signature = ::open((path + ".sig").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(package, 0) << path;
        std::string why;
        const bool staged = check.Stage(package, signature, path, why);
        ::close(package);
        ::close(signature);
        if (!staged)
        {
            return "not staged: " + why;
        }
        EXPECT_EQ(check.StagedInMemory(), maxMemoryCopy != 0);
        change();
        const bool checked = check.Check(mKeys, why);
        if (copied != nullptr)
        {
            *copied = Testing::ReadFile(
                check.StagedInMemory() ? "/proc/self/fd/" + std::to_string(check.ToolDescriptor())
                                       : check.StagedPackage());
        }
        return checked ? std::string() : why;
    }

    std::string mPrivateKey;
    PackageSignature mKeys;
};

TEST_F(StatementCheckTest, ChecksTheCopyMadeNotTheClientsFile)
{
    // Several of the copy's blocks, so that the hash follows the copy as it grows.
    const std::string good = PackageBytes(5 << 20, 1);
    std::string evil = good;
    evil[evil.size() / 2] = static_cast<char>(evil[evil.size() / 2] ^ 1);
    for (const std::uint64_t maxMemoryCopy : {UINT64_MAX, std::uint64_t{0}})
    {
        SCOPED_TRACE(maxMemoryCopy == 0 ? "on disk" : "in memory");
        const std::string path = WritePackage("product.pkg", good, Statement(good));
        // The client rewrites the same file in place once the copy is made.
        const auto rewrite = [&]
        {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.write(evil.data(), static_cast<std::streamsize>(evil.size()));
        };
        std::string copied;
        EXPECT_EQ(StageAndCheck(path, maxMemoryCopy, rewrite, &copied), kSignatureAccepted);
        EXPECT_TRUE(copied == good) << "the copy is not what was signed";
        ASSERT_TRUE(Testing::ReadFile(path) == evil);
        // The same file staged again now holds other bytes under the same statement.
        EXPECT_EQ(StageAndCheck(path, maxMemoryCopy, [] {}),
                  "the package's SHA-256 is not the statement's");
    }
}

TEST_F(StatementCheckTest, RefusesWhatTheStatementDoesNotName)
{
    const std::string good = PackageBytes(3 << 20, 2);
    const std::string other = PackageBytes(3 << 20, 3);
    const std::string statement = Statement(good);
    std::string otherKey;
    std::string otherPublic;
    ASSERT_TRUE(PackageSignature::MakeKeyPair(otherKey, otherPublic));
    std::string byOtherKey;
    ASSERT_TRUE(PackageStatement::Make(otherKey, good, byOtherKey));
    std::string rawOfOther;
    ASSERT_TRUE(PackageSignature::Sign(mPrivateKey, other, rawOfOther));
    std::string raw;
    ASSERT_TRUE(PackageSignature::Sign(mPrivateKey, good, raw));
    std::string badSignature = statement;
    badSignature[badSignature.size() - 2] =
        badSignature[badSignature.size() - 2] == 'a' ? 'b' : 'a';
    const std::string sizeLine = "size " + std::to_string(good.size());
    const std::string resized = statement.substr(0, statement.find(sizeLine)) + "size 1" +
                                statement.substr(statement.find(sizeLine) + sizeLine.size());
    const std::string malformed =
        "the signature is neither 64 bytes long nor a package statement (";
    const struct
    {
        const char* mName;
        std::string mContent;
        std::string mSignature;
        std::string mReason;  // a prefix of the reason
    } rows[] = {
        {"the statement of the package", good, statement, kSignatureAccepted},
        {"its raw signature", good, raw, kSignatureAccepted},
        {"a raw signature of other bytes", good, rawOfOther,
         "the signature does not match the package"},
        {"valid but for other bytes", other, statement,
         "the package's SHA-256 is not the statement's"},
        {"a longer package", good + "x", statement, "the package's size is not the statement's"},
        {"a shorter package", good.substr(1), statement,
         "the package's size is not the statement's"},
        {"another key", good, byOtherKey, "the statement is not signed by a trusted key"},
        {"a changed signature", good, badSignature, "the statement is not signed by a trusted key"},
        {"a changed size", good, resized, "the statement is not signed by a trusted key"},
        {"truncated", good, statement.substr(0, 100), malformed},
        {"garbled", good, std::string(statement).replace(0, 7, "NORVANE"), malformed},
        {"oversized", good, statement + std::string(600, '\n'), malformed},
        {"empty", good, "", malformed},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.mName);
        const std::string path = WritePackage("product.pkg", row.mContent, row.mSignature);
        const std::string reason = StageAndCheck(path, UINT64_MAX, [] {});
        EXPECT_EQ(reason.substr(0, row.mReason.size()), row.mReason);
    }
}

// The client's file changes while the helper copies it: the copy holds the first half of one
// content and the second half of another, which no statement names.
TEST_F(StatementCheckTest, RefusesAPackageThatChangesWhileItIsCopied)
{
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
    {
        GTEST_SKIP() << "mounting the test's FUSE file system needs root and /dev/fuse";
    }
    const std::string before = PackageBytes(4 << 20, 4);
    const std::string after = PackageBytes(4 << 20, 5);
    WritePackage("before", before, "");
    WritePackage("after", after, "");
    const std::string mountPoint = mFolder + "/fuse";
    boost::filesystem::create_directory(mountPoint);
    const pid_t server =
        Testing::Spawn({STALLING_FUSE_PATH, mountPoint, mFolder + "/before", mFolder + "/after"},
                       mFolder + "/fuse.log");
    ASSERT_GT(server, 0);
    const std::string file = mountPoint + "/package.deb";
    if (Testing::WaitForPath(file))
    {
        // The signature files beside it: the mount holds only the package.
        const std::string sent = mFolder + "/changing.pkg";
        boost::filesystem::create_symlink(file, sent);
        std::string raw;
        EXPECT_TRUE(PackageSignature::Sign(mPrivateKey, before, raw));
        for (const auto& [signature, reason] :
             {std::make_pair(Statement(before), "the package's SHA-256 is not the statement's"),
              std::make_pair(Statement(after), "the package's SHA-256 is not the statement's"),
              std::make_pair(raw, "the signature does not match the package")})
        {
            std::ofstream(sent + ".sig", std::ios::binary | std::ios::trunc) << signature;
            for (const std::uint64_t maxMemoryCopy : {UINT64_MAX, std::uint64_t{0}})
            {
                std::string copied;
                EXPECT_EQ(StageAndCheck(
                              sent, maxMemoryCopy, [] {}, &copied),
                          reason);
                // The copy is what the file system answered, half of each.
                EXPECT_TRUE(copied ==
                            before.substr(0, before.size() / 2) + after.substr(after.size() / 2));
            }
        }
    }
    else
    {
        ADD_FAILURE() << "the FUSE file system did not mount: "
                      << Testing::ReadFile(mFolder + "/fuse.log");
    }
    ::kill(server, SIGTERM);
    Testing::WaitFor(server);
    ::umount2(mountPoint.c_str(), MNT_DETACH);
}

// Nothing is installed without a trusted key (unless the build allows unsigned packages), nothing
// in a request widens what the helper trusts, and the copy is bounded before anything is checked.
TEST_F(HelperServiceTest, RefusesWhatNoTrustedKeyCoversAndBoundsTheCopy)
{
    const std::string installer = mFolder + "/installer";
    const std::string ran = mFolder + "/ran";
    std::ofstream(installer) << "#!/bin/sh\ntouch " << ran << "\n";
    ::chmod(installer.c_str(), 0755);
    const std::string staging = mFolder + "/staging";
    const std::string keysFile = mFolder + "/trusted-keys.pem";
    const std::string attackerKeys = mFolder + "/attacker-keys.pem";
    std::string privateKey;
    std::string publicKey;
    ASSERT_TRUE(PackageSignature::MakeKeyPair(privateKey, publicKey));
    std::ofstream(keysFile) << publicKey;
    std::ofstream(attackerKeys) << publicKey;
    std::string signature;
    ASSERT_TRUE(PackageSignature::Sign(privateKey, "package", signature));
    std::ofstream(mPackage + ".sig") << signature;
    Record(::getuid(), HelperBlessing::ExecutableOf(::getpid()));
    IPCServer::Peer peer{::getpid(), ::getuid(), ::getgid()};
    ASSERT_TRUE(IPCServer::ReadProgramIdentity(peer.mPid, peer));

    HelperPolicy strict;
    HelperPolicy unsigned_;
    unsigned_.mAllowUnsigned = true;
    HelperPolicy small;
    small.mCopyLimits.mMaxPackageSize = 6;  // "package" is 7 bytes
    HelperPolicy smallOnDisk = small;
    smallOnDisk.mCopyLimits.mMaxMemoryCopy = 0;
    // Only a copy on disk needs room on the staging volume.
    HelperPolicy noRoom;
    noRoom.mCopyLimits.mFreeSpaceReserve = UINT64_MAX / 2;
    noRoom.mCopyLimits.mMaxMemoryCopy = 0;
    HelperPolicy noRoomInMemory;
    noRoomInMemory.mCopyLimits.mFreeSpaceReserve = UINT64_MAX / 2;
    const struct
    {
        const char* label;
        std::string keys;
        HelperPolicy policy;
        std::string reply;
    } cases[] = {
        {"no keys file", mFolder + "/absent.pem", strict, "refused: no trusted key in this build"},
        {"no keys file named", "", strict, "refused: no trusted key in this build"},
        {"developer's build", "", unsigned_, "ok"},
        // The package is not a Debian package: the signature passed and dpkg-deb spoke next.
        {"keys, signed", keysFile, strict,
         "refused: the package's name and version cannot be read"},
        {"keys, developer's build", keysFile, unsigned_,
         "refused: the package's name and version cannot be read"},
        {"larger than the limit", keysFile, small,
         "refused: the package is larger than the limit of 6 bytes"},
        {"larger than the limit, on disk", keysFile, smallOnDisk,
         "refused: the package is larger than the limit of 6 bytes"},
        {"reserve", keysFile, noRoom, "refused: the package does not fit in the staging folder"},
        {"reserve, in memory", keysFile, noRoomInMemory,
         "refused: the package's name and version cannot be read"},
    };
    for (const auto& c : cases)
    {
        boost::filesystem::remove(ran);
        HelperService service(mRecordFile, installer, "build", std::chrono::seconds(60), c.keys,
                              staging, c.policy);
        IPCDictionary message =
            CreateMessage("updater", "run " + installer + " -verboseR -target / -pkg " + mPackage);
        const int package = ::open(mPackage.c_str(), O_RDONLY | O_CLOEXEC);
        const int sig = ::open((mPackage + ".sig").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(message.SetDescriptor(kPropertyPackage, package));
        ASSERT_TRUE(message.SetDescriptor(kPropertySignature, sig));
        // Whatever else the request carries changes nothing of what the helper trusts.
        message.SetData("trusted-keys", attackerKeys);
        message.SetData("staging-folder", mFolder);
        message.SetData("package-installer", "/bin/sh");
        message.SetData("allow-unsigned", "1");
        const IPCDictionary answer = service.HandleRequest(message, peer);
        ::close(package);
        ::close(sig);
        const std::string* reply = answer.GetData(kPropertyMessage);
        ASSERT_NE(reply, nullptr) << c.label;
        EXPECT_EQ(*reply, c.reply) << c.label;
        EXPECT_EQ(boost::filesystem::exists(ran), c.reply == "ok") << c.label;
        EXPECT_TRUE(!boost::filesystem::exists(staging) || boost::filesystem::is_empty(staging))
            << c.label << ": a copy outlived the request";
    }
}

TEST(LogText, EscapesWhatCouldForgeOrHideALine)
{
    const std::pair<std::string, std::string> cases[] = {
        {"updater", "updater"},
        {"a\n[LOG] forged", "a\\n[LOG] forged"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[2J\x7f"s + '\0', "\\x1b[2J\\x7f\\x00"},
        {"say \"hi\" \\n", "say \\\"hi\\\" \\\\n"},
        {"caf\xc3\xa9 /opt/my app", "caf\xc3\xa9 /opt/my app"},
    };
    for (const auto& [text, expected] : cases)
    {
        EXPECT_EQ(LogText::Escape(text), expected) << text;
    }
}

TEST(HelperRecord, RoundTripAndMalformedFiles)
{
    char pattern[] = "/tmp/recordXXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    const std::string file = folder + "/clients";
    HelperRecord record;
    record.SetClientUid(1000);
    record.AddClientExecutable("/opt/app/updater");
    record.AddClientExecutable("/opt/app/updater");
    record.AddClientExecutable("/opt/other/updater");
    ASSERT_TRUE(record.Save(file));
    HelperRecord loaded;
    ASSERT_TRUE(loaded.Load(file));
    EXPECT_EQ(loaded.GetClientUid(), 1000u);
    EXPECT_EQ(loaded.GetClientExecutables(), (Words{"/opt/app/updater", "/opt/other/updater"}));

    // A path with a line break could add a line of its own ("uid 0") to the record.
    HelperRecord injected;
    injected.SetClientUid(1000);
    injected.AddClientExecutable("/tmp/x\nuid 4242");
    EXPECT_FALSE(injected.Save(file));
    ASSERT_TRUE(loaded.Load(file));
    EXPECT_EQ(loaded.GetClientUid(), 1000u);

    for (const std::string content : {"uid 12x\n", "uid -1\n", "exe relative/path\n", "other\n"})
    {
        std::ofstream(file, std::ios::trunc) << content;
        EXPECT_FALSE(loaded.Load(file)) << content;
        EXPECT_EQ(loaded.GetClientUid(), 1000u) << "kept after " << content;
    }
    EXPECT_FALSE(loaded.Load(folder + "/missing"));
    boost::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace Norvane::IPC
