#include "updatemanager/src/resources/linux/MountBase_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace
{

namespace fs = boost::filesystem;
using Norvane::Testing::LogCapture;
using Norvane::Testing::TempFolder;
using Norvane::UpdateManager::InstallTools::UserMountBase;
using ::testing::HasSubstr;

// Permission bits of an existing path, or -1.
int Mode(const fs::path& path)
{
    struct stat status
    {
    };
    return ::lstat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

TEST(MountBaseTest, ParentIsFoundOrCreatedPrivate)
{
    enum Setup
    {
        kNothing,
        kRuntimeFolder,      // XDG_RUNTIME_DIR points at an existing private folder
        kUserRuntimeFolder,  // the login manager's /run/user/UID exists
        kOpenFallback,       // the fallback folder exists, writable by everyone
        kLinkedFallback,     // the fallback folder is a link to a private folder
    };
    const struct
    {
        const char* label;
        Setup setup;
        const char* runtimeDir;  // below the test folder; nullptr: unset; "relative": as given
        const char* parent;      // expected parent of the mount base, below the test folder
        const char* error;       // expected error line part; "" for none
    } cases[] = {
        {"runtime folder", kRuntimeFolder, "xdg", "xdg", ""},
        {"missing runtime folder is created", kNothing, "xdg", "xdg", ""},
        {"runtime folder below a missing folder", kNothing, "gone/xdg", "gone/xdg",
         "cannot create"},
        {"login manager's folder", kUserRuntimeFolder, nullptr, "run/UID", ""},
        {"no runtime folder at all", kNothing, nullptr, "tmp/updatemanager-UID", ""},
        {"relative runtime folder is ignored", kNothing, "relative", "tmp/updatemanager-UID", ""},
        {"fallback writable by others", kOpenFallback, nullptr, "tmp/updatemanager-UID",
         "is not a private folder"},
        {"fallback is a link", kLinkedFallback, nullptr, "tmp/updatemanager-UID",
         "is not a private folder"},
    };
    const uid_t uid = ::geteuid();
    const std::string uidText = std::to_string(uid);
    for (const auto& c : cases)
    {
        TempFolder folder("mountbase");
        const fs::path root = folder.Path();
        fs::create_directories(root / "run");
        fs::create_directories(root / "tmp");
        const fs::path fallback = root / "tmp" / ("updatemanager-" + uidText);
        switch (c.setup)
        {
            case kRuntimeFolder:
                fs::create_directory(root / "xdg");
                fs::permissions(root / "xdg", fs::owner_all);
                break;
            case kUserRuntimeFolder:
                fs::create_directory(root / "run" / uidText);
                fs::permissions(root / "run" / uidText, fs::owner_all);
                break;
            case kOpenFallback:
                fs::create_directory(fallback);
                fs::permissions(fallback, fs::all_all);
                break;
            case kLinkedFallback:
                fs::create_directory(root / "private");
                fs::permissions(root / "private", fs::owner_all);
                fs::create_directory_symlink(root / "private", fallback);
                break;
            case kNothing:
                break;
        }
        std::string runtimeDir;
        if (c.runtimeDir != nullptr)
        {
            runtimeDir = std::string(c.runtimeDir) == "relative" ? std::string("relative")
                                                                 : (root / c.runtimeDir).string();
        }
        std::string parent = c.parent;
        const std::size_t at = parent.find("UID");
        if (at != std::string::npos)
        {
            parent.replace(at, 3, uidText);
        }

        LogCapture capture({"install"});
        const fs::path base = UserMountBase(uid, c.runtimeDir ? runtimeDir.c_str() : nullptr,
                                            root / "run", root / "tmp");
        const std::string log = capture.Stop();

        EXPECT_EQ(base, root / parent / "updatemanager") << c.label;
        if (*c.error)
        {
            EXPECT_THAT(log, HasSubstr(c.error)) << c.label;
        }
        else
        {
            EXPECT_THAT(log, ::testing::Not(HasSubstr("| error"))) << c.label << "\n" << log;
            // The mount point can be made there, and nobody else can replace it.
            EXPECT_EQ(Mode(root / parent) & 077, 0) << c.label;
            EXPECT_TRUE(fs::create_directory(base)) << c.label;
        }
    }
}

}  // namespace
