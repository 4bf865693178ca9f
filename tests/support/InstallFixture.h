#pragma once

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <optional>
#include <string>
#include <vector>

#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/PackageStatement.h"
#include "support/FileText.h"
#include "support/TempFolder.h"
#include "support/TestServer.h"
#include "updatemanager/src/resources/InstallTools.h"
#include "updatemanager/src/resources/Installer.h"

namespace Norvane::Testing
{

namespace fs = boost::filesystem;

// A temporary folder with fake tools that record their argument vectors, a fake privileged
// helper on a temporary socket folder, and the install settings pointing at them.
//
// The fake disk-image tool appends "diskimage [arg] [arg]..." to the record; "attach" exits
// with the number in attach-status, else creates the mount point and copies the folder
// "content" into it; "detach" removes the mount point. The fake open tool appends
// "open [arg]..." and exits with the number in open-status; when remove-on-open names a path,
// it removes it first.
class InstallFixture
{
public:
    InstallFixture()
    {
        fs::create_directories(mDir / "content");
        Write("attach-status", "0");
        Write("open-status", "0");
        WriteFake("diskimage", R"sh(case "$1" in
attach) s=$(cat "$d/attach-status")
  [ "$s" = 0 ] || exit "$s"
  mkdir "$4" || exit 1
  cp -R "$d/content/." "$4/"; exit 0;;
detach) rm -rf "$2"; exit 0;;
esac
exit 2
)sh");
        WriteFake("open",
                  R"sh(if [ -e "$d/remove-on-open" ]; then rm -rf "$(cat "$d/remove-on-open")"; fi
exit "$(cat "$d/open-status")"
)sh");

        UpdateManager::InstallTools::Settings settings;
        settings.mDiskImageTool = Path("diskimage");
        settings.mOpenTool = Path("open");
        settings.mPackageInstaller = "/opt/fake/package-installer";
        settings.mMountBase = mDir / "mnt" / "updatemanager";
        fs::create_directories(mDir / "mnt");
        settings.mAuthorize = [this](const std::string& label)
        {
            mAuthorizedLabels.push_back(label);
            return mAuthorize;
        };
        UpdateManager::InstallTools::SetForTesting(settings);
    }

    ~InstallFixture()
    {
        StopHelper();
        UpdateManager::InstallTools::ResetForTesting();
    }

    std::string Path(const std::string& name) const { return (mDir / name).string(); }

    // Writes the file; a package (".pkg") gets its signature beside it, by the tests' key,
    // which the build trusts.
    void Write(const std::string& name, const std::string& content) const
    {
        {
            fs::ofstream out(mDir / name, std::ios::binary | std::ios::trunc);
            out << content;
        }
        SignPackage(mDir / name);
    }

    std::string Record() const { return ReadFile(mDir / "record"); }

    // An installer file of that name in the download folder, and the installer for it.
    UpdateManager::Installer MakeInstaller(const std::string& name, bool silent,
                                           bool createFile = true)
    {
        fs::create_directories(mDir / "downloads");
        const fs::path file = mDir / "downloads" / name;
        if (createFile)
        {
            fs::ofstream(file) << "image";
            // Signed as well: an image that cannot be mounted is handed on as it is.
            Sign(file);
        }
        UpdateManager::Installer installer("http://host/" + name, file,
                                           UpdateManager::kInstallInProgress);
        installer.SetStatus(UpdateManager::kInstallInProgress);
        installer.SetSilent(silent);
        return installer;
    }

    fs::path MountBase() const { return mDir / "mnt" / "updatemanager"; }

    // Serves the helper's service, answering every request with reply; without one, requests
    // are taken and never answered.
    void StartHelper(const std::optional<std::string>& reply)
    {
        mHelper.emplace(
            IPC::ServicePath::SocketPath(IPC::kMacDomainName + "UpdaterHelper", true),
            [this, reply](const IPC::IPCDictionary& request, const Helper::IPCServer::Peer&)
            {
                const std::string* message = request.GetData(IPC::kPropertyMessage);
                std::lock_guard<std::mutex> lock(mMutex);
                mRequests.push_back(message ? *message : "<none>");
                if (!reply)
                {
                    return std::optional<IPC::IPCDictionary>();
                }
                IPC::IPCDictionary answer;
                answer.SetData(IPC::kPropertyMessage, *reply);
                return std::optional<IPC::IPCDictionary>(answer);
            });
        ASSERT_TRUE(mHelper->Start());
    }

    void StopHelper()
    {
        if (mHelper)
        {
            mHelper->Stop();
            mHelper.reset();
        }
    }

    std::vector<std::string> HelperRequests()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }

    bool mAuthorize = true;
    std::vector<std::string> mAuthorizedLabels;

private:
    static void SignPackage(const fs::path& file)
    {
        if (file.extension() == ".pkg")
        {
            Sign(file);
        }
    }

    // Writes "<file>.sig", the signed statement of the file's size and digest by the tests' key.
    static void Sign(const fs::path& file)
    {
        const auto read = [](const fs::path& path)
        {
            fs::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        };
        std::string signature;
        if (IPC::PackageStatement::Make(read(UPDATER_TEST_SIGNING_KEY_DIR "/maker.pem"), read(file),
                                        signature))
        {
            fs::ofstream(file.string() + IPC::PackageSignature::kSuffix,
                         std::ios::binary | std::ios::trunc)
                << signature;
        }
    }

    // A fake tool: a shell script that appends its name and "[argument]"s to the record, then
    // runs body with $d set to the fixture's folder.
    void WriteFake(const std::string& name, const std::string& body) const
    {
        Write(name, "#!/bin/sh\nd='" + mDir.string() + "'\nprintf '%s' '" + name +
                        "' >> \"$d/record\"\n"
                        "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$d/record\"; done\n"
                        "echo >> \"$d/record\"\n" +
                        body);
        ::chmod(Path(name).c_str(), 0755);
    }

    TempFolder mFolder{"install-test"};
    const fs::path& mDir = mFolder.Path();
    TempServiceFolder mServiceFolder;
    std::optional<Helper::IPCServer> mHelper;
    std::mutex mMutex;
    std::vector<std::string> mRequests;
};

}  // namespace Norvane::Testing
