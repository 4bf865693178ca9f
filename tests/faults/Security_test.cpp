#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/MD5Engine.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "interprocess/src/InstallRequest.h"
#include "support/InstallFixture.h"
#include "support/LogCapture.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempFolder.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/linux/MountBase_linux.h"

namespace Norvane::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;
using Testing::ScriptedHttpServer;
using Testing::ScriptedResponse;

// Names that a shell would read as commands; each would create the file "pwned" in the
// current folder.
const char* const kHostileNames[] = {
    "a;touch pwned;b",  "$(touch pwned)",       "`touch pwned`",          "a|touch pwned",
    "a&&touch pwned&&", "a' ; touch pwned ; '", "a\" ; touch pwned ; \"", "a$IFS;touch${IFS}pwned",
};

// Changes the working folder for one scope, so that a command run by mistake leaves its mark
// where the test looks.
class WorkingFolder
{
public:
    explicit WorkingFolder(const fs::path& folder) : mPrevious(fs::current_path())
    {
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(mPrevious); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path mPrevious;
};

TEST(SecurityTest, ServerFileNamesWithShellMetacharactersRunNothing)
{
    for (const char* hostile : kHostileNames)
    {
        for (const char* extension : {".dmg", ".pkg"})
        {
            const std::string name = hostile + std::string(extension);
            SCOPED_TRACE(name);
            Testing::InstallFixture fixture;
            fixture.Write("content/Product.pkg", "package");
            fixture.StartHelper("ok");
            const WorkingFolder folder(fixture.Path(""));
            Installer installer = fixture.MakeInstaller(name, true);
            const std::string file = installer.GetFile().string();
            installer.Run();

            EXPECT_FALSE(fs::exists(fixture.Path("pwned")));
            EXPECT_FALSE(fs::exists(fixture.Path("downloads/pwned")));
            if (std::string(extension) == ".dmg")
            {
                // The image reaches the disk-image tool as one argument, byte for byte.
                EXPECT_EQ(fixture.Record().rfind("diskimage [attach] [" + file + "] ", 0), 0u)
                    << fixture.Record();
            }
            else
            {
                // The helper's command line splits back into the package path as one word.
                const std::vector<std::string> requests = fixture.HelperRequests();
                ASSERT_EQ(requests.size(), 1u);
                std::vector<std::string> words;
                std::string error;
                ASSERT_TRUE(IPC::InstallRequest::Split(requests[0], words, error))
                    << error << ": " << requests[0];
                ASSERT_FALSE(words.empty());
                EXPECT_EQ(words.back(), file);
                EXPECT_EQ(fixture.Record(), "");
            }
        }
    }
}

std::string Md5(const std::string& data)
{
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

TEST(SecurityTest, AUrlPasswordIsInNoLogLineAtAnyLevel)
{
    const std::string password = "Pw0rdInUrl";
    ScriptedHttpServer server;
    const std::string credentials = "http://user:" + password + "@" + server.GetAddress();
    Testing::TempFolder folder("security-test");
    const fs::path file = folder.Path() / "Product.dmg";

    Testing::LogCapture capture(
        {"download", "web", "install", "update_manager", "description", "ipc"}, ELogLevel::kDebug);
    {
        // A resources request that fails, one that succeeds, a redirect that names the password
        // again, a download, and a download that fails.
        ScriptedResponse notFound;
        notFound.mStatus = 404;
        notFound.mBody = "missing";
        server.Enqueue(notFound);
        ScriptedResponse json;
        json.mBody = "{\"total\": 0, \"resources\": []}";
        server.Enqueue(json);
        boost::property_tree::ptree tree;
        HttpResourceClient client;
        EXPECT_FALSE(client.Get(credentials + "/api/missing", tree));
        EXPECT_TRUE(client.Get(credentials + "/api/resources", tree));

        ScriptedResponse body;
        body.mBody = std::string(20000, 'x');
        server.Enqueue(body);
        server.Enqueue(notFound);
        for (const std::string& checksum : {Md5(body.mBody), std::string("x")})
        {
            DownloaderBackgrounder downloader("soft/product",
                                              std::make_unique<HttpClient>(Poco::Timespan(2, 0)));
            DownloaderBackgrounder::Data order;
            order.mUrl = credentials + "/files/Product.dmg";
            order.mFile = file.string();
            order.mChecksum = checksum;
            order.mExpectedSize = 20000;
            downloader.StartDownload(order);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!downloader.HasStopped() && std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(downloader.HasStopped());
            fs::remove(file);
        }
    }
    const std::string log = capture.Stop();
    // The transfers were logged at debug level, with the URLs, and still without the password.
    EXPECT_NE(log.find("/files/Product.dmg"), std::string::npos) << log;
    EXPECT_NE(log.find("/api/resources"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
}

// Runs body in a child process with the given user and group ids; the child's exit status (or
// -1 when it did not end within 10 s, or was killed).
template <typename Body>
int RunAs(uid_t uid, Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
        {
            ::_exit(100);
        }
        ::_exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SecurityTest, TheMountBaseFolderIsUnusableByAnotherUser)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to act as two other users";
    }
    const uid_t user = 61001;
    const uid_t other = 61002;
    Testing::TempFolder folder("mount-base-test");
    // A shared temporary root as /tmp is, and no runtime folder for the user.
    const fs::path tempRoot = folder.Path() / "tmp";
    fs::create_directories(tempRoot);
    ::chmod(tempRoot.c_str(), 01777);
    ::chmod(folder.Path().c_str(), 0755);
    const fs::path runtimeRoot = folder.Path() / "run-user";
    const fs::path parent = tempRoot / ("updatemanager-" + std::to_string(user));

    // The user's updater makes its folder, private to the user.
    EXPECT_EQ(RunAs(user,
                    [&]
                    {
                        const fs::path base =
                            InstallTools::UserMountBase(user, nullptr, runtimeRoot, tempRoot);
                        return base == parent / "updatemanager" ? 0 : 1;
                    }),
              0);
    struct stat status
    {
    };
    ASSERT_EQ(::lstat(parent.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, user);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // Another user can neither list it, nor make or swap the mount point inside it.
    EXPECT_EQ(RunAs(other,
                    [&]
                    {
                        const std::string mountPoint = (parent / "updatemanager").string();
                        const bool listed = ::opendir(parent.c_str()) != nullptr;
                        const bool made = ::mkdir(mountPoint.c_str(), 0777) == 0;
                        const bool linked = ::symlink("/etc", mountPoint.c_str()) == 0;
                        const bool moved = ::rename(parent.c_str(), (tempRoot / "x").c_str()) == 0;
                        return listed || made || linked || moved ? 1 : 0;
                    }),
              0);

    // A folder of that name that another user made first is refused, with the reason logged.
    const uid_t victim = 61003;
    const fs::path planted = tempRoot / ("updatemanager-" + std::to_string(victim));
    ASSERT_EQ(RunAs(other,
                    [&] {
                        return ::mkdir(planted.c_str(), 0777) == 0 &&
                                       ::chmod(planted.c_str(), 0777) == 0
                                   ? 0
                                   : 1;
                    }),
              0);
    Testing::LogCapture capture({"install"});
    InstallTools::UserMountBase(victim, nullptr, runtimeRoot, tempRoot);
    const std::string log = capture.Stop();
    EXPECT_NE(log.find("Installer images cannot be mounted: " + planted.string() +
                       " is not a private folder of user " + std::to_string(victim)),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace Norvane::UpdateManager
