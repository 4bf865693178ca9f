#include "helper/HelperService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <iterator>

#include "helper/CommandLine.h"
#include "helper/LogText.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/linux/HelperBlessing.h"
#include "interprocess/src/linux/HelperRecord.h"
#include "interprocess/src/linux/PackageSignature.h"

namespace Norvane::IPC
{
namespace
{

using namespace std::string_literals;
using Words = std::vector<std::string>;

TEST(CommandLine, SplitsLikeAShellWithoutExpanding)
{
    const std::pair<std::string, Words> cases[] = {
        {"a  b\tc", {"a", "b", "c"}},
        {"  ", {}},
        {"'my file.pkg' x", {"my file.pkg", "x"}},
        {"\"a \\\"q\\\" \\\\ \\n\"", {"a \"q\" \\ \\n"}},
        {"my\\ file 'it''s' \"\"", {"my file", "its", ""}},
        {"'$(x);|&`*'", {"$(x);|&`*"}},
        {"pre'fix'\"ed\"", {"prefixed"}},
        {"a=b%c,d+e@f:g/h-i.j", {"a=b%c,d+e@f:g/h-i.j"}},
    };
    for (const auto& [line, expected] : cases)
    {
        Words words = {"stale"};
        std::string error;
        EXPECT_TRUE(CommandLine::Split(line, words, error)) << line << ": " << error;
        EXPECT_EQ(words, expected) << line;
    }
}

TEST(CommandLine, RefusesWhatAShellWouldInterpret)
{
    const std::string lines[] = {
        "a; b",    "a | b", "a && b", "a > f",   "a < f",     "$(id)",      "`id`",
        "a $HOME", "*.pkg", "a?",     "[ab]",    "{a,b}",     "~/x",        "#c",
        "!x",      "(a)",   "\"$x\"", "\"`x`\"", "'unclosed", "\"unclosed", "a\\",
        "a\nb",    "a\rb",  "a\0b"s,  "'a\nb'",  "a\\\nb",
    };
    for (const std::string& line : lines)
    {
        Words words = {"kept"};
        std::string error;
        EXPECT_FALSE(CommandLine::Split(line, words, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
        EXPECT_EQ(words, Words{"kept"}) << line;
    }
}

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

TEST_F(HelperServiceTest, AcceptsOnlyThePackageInstallerCommand)
{
    const HelperService service(mRecordFile, mInstaller, "build");
    const std::string& i = mInstaller;
    const std::pair<Words, bool> cases[] = {
        {{i, "-verboseR", "-target", "/", "-pkg", mPackage}, true},
        {{"/usr/sbin/installer", "-verboseR", "-target", "/", "-pkg", mPackage}, false},
        {{"/bin/sh", "-c", "id"}, false},
        {{i + "x", "-verboseR", "-target", "/", "-pkg", mPackage}, false},
        {{i, "-verboseR", "-target", "/tmp", "-pkg", mPackage}, false},
        {{i, "-target", "/", "-verboseR", "-pkg", mPackage}, false},
        {{i, "-verboseR", "-target", "/", "-pkg", mPackage, "extra"}, false},
        {{i, "-verboseR", "-target", "/", "-pkg"}, false},
        // The path only names the package (which comes as a descriptor): it is not opened.
        {{i, "-verboseR", "-target", "/", "-pkg", mFolder + "/missing.pkg"}, true},
        {{i, "-verboseR", "-target", "/", "-pkg", "product.pkg"}, false},
        {{}, false},
    };
    for (const auto& [words, allowed] : cases)
    {
        std::string reason;
        EXPECT_EQ(service.IsAllowedCommand(words, reason), allowed) << words.back();
        EXPECT_EQ(reason.empty(), allowed) << reason;
    }
}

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
    const auto read = [](const std::string& path)
    {
        std::ifstream input(path);
        return std::string(std::istreambuf_iterator<char>(input), {});
    };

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
    // serving; nothing else in the folder is touched.
    boost::filesystem::create_directories(staging + "/request.left/sub");
    std::ofstream(staging + "/request.left/package.deb") << "left";
    std::ofstream(staging + "/keep") << "other";
    service.RemoveStaleCopies();
    EXPECT_FALSE(boost::filesystem::exists(staging + "/request.left"));
    EXPECT_TRUE(boost::filesystem::exists(staging + "/keep"));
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
    HelperPolicy noRoom;
    noRoom.mCopyLimits.mFreeSpaceReserve = UINT64_MAX / 2;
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
        {"reserve", keysFile, noRoom, "refused: the package does not fit in the staging folder"},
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
