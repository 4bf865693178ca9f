#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/MountPointLock.h"
#include "updatemanager/src/resources/WakeSignal.h"

namespace Norvane::UpdateManager
{

// Where a product's installer comes from, where it lies on disk, and its update status, which
// is computed from the installed and latest versions, the downloaded file and the confirm file
// beside it. Held by value in its product record.
//
// Threads: ComputeStatus, ConfirmDownload and the setters run on the manager's thread. While an
// installation runs, the install thread writes the status and progress that the manager's
// thread reads, so both are atomics.
class Installer
{
public:
    // Appended to the installer file's path to name its confirm file.
    static const std::string kConfirmExtension;

    Installer() = default;
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
              const std::string& installedVersion, const std::string& latestVersion);
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status);
    virtual ~Installer() = default;

    Installer(const Installer& other);
    Installer& operator=(const Installer& other);

    // Sets URL, file and status, then computes the status from the two versions. The silent
    // flag and the progress are kept.
    void Init(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
              const std::string& installedVersion, const std::string& latestVersion);

    bool IsInitialized() const { return mIsInitialized; }
    std::string GetDownloadURL() const { return mDownloadURL; }
    boost::filesystem::path GetFile() const { return mFile; }
    boost::filesystem::path GetConfirmFile() const;
    std::uint64_t GetStartingPosition() const { return mStartingPosition; }
    UpdateStatus GetStatus() const { return static_cast<UpdateStatus>(mStatus.load()); }
    double GetProgress() const { return mProgress.load(); }

    void SetSilent(bool silent) { mSilent = silent; }
    void SetStatus(UpdateStatus status) { mStatus = static_cast<std::int32_t>(status); }
    void SetURLAndFile(const std::string& url, const boost::filesystem::path& file);
    // Where a successful installation keeps its image as the product's basis for the next
    // delta update (see DeltaBasis); empty: not kept. Set before StartInstall.
    void SetBasisFile(const boost::filesystem::path& basis) { mBasisFile = basis; }
    // Raised by the install thread when this installation has ended and is handed back; null:
    // nobody to tell. Set before StartInstall.
    void SetWake(std::shared_ptr<WakeSignal> wake) { mWake = std::move(wake); }
    std::shared_ptr<WakeSignal> GetWake() const { return mWake; }

    // Status from the versions, the installer file and its confirm file (see Installer.cpp).
    void ComputeStatus(const std::string& installedVersion, const std::string& latestVersion);

    // Records the installer file's size and checksum (computed when checksum is empty) in the
    // confirm file. Returns false, with one error line, when the file cannot be written.
    bool ConfirmDownload(const std::string& checksum);

    // Schedules this installer on the install thread (created on first use). The installer must
    // outlive the installation; a full queue drops it.
    void StartInstall();
    // Ends the install thread once its queued installers have run, and joins it.
    void ExitInstall();

    // Installs the file on the install thread and leaves the result in the status: "install
    // complete", "error", or "update needed" when the file is missing. A disk image is mounted,
    // its package installed (silently through the privileged helper, else opened for the user)
    // and the image unmounted.
    void Run();

    // Attaches image at mountPoint, which must not exist yet.
    static bool MountVolume(const boost::filesystem::path& image,
                            const boost::filesystem::path& mountPoint);
    // Detaches what is mounted at mountPoint; failures are only logged.
    static void UnmountVolume(const boost::filesystem::path& mountPoint);
    // base, or the first of base-1, base-2, ... that names no entry, with its lock taken in
    // lock. On the way, a mount point whose lock nobody holds was left mounted by an updater
    // that is gone (killed during its installation): it is unmounted first and used.
    static boost::filesystem::path FindAvailableVolume(const boost::filesystem::path& base,
                                                       MountPointLock& lock);
    // Path text of the first regular file of directory with that extension (no dot), or empty.
    static std::string FindFileWithExtension(const boost::filesystem::path& directory,
                                             const std::string& extension);
    // Silent: has the privileged helper run the package installer on path. Otherwise opens path
    // for the user and returns true once the opening program returns.
    static bool OpenInstaller(const std::string& path, bool silent);
    // Makes sure the helper is installed, then sends it "run " + command, up to five times
    // while the link fails, with the open descriptors (by name) that go with it. True only for
    // the reply "ok".
    static bool ExecuteWithPriviledges(const std::string& command,
                                       const std::map<std::string, int>& descriptors = {});

    static const std::string kDiskImageExtension;
    static const std::string kPackageExtension;
    static const std::string kHelperToolName;
    static const std::string kHelperClientName;

private:
    bool mIsInitialized = false;
    std::string mDownloadURL;
    boost::filesystem::path mFile;
    boost::filesystem::path mBasisFile;
    std::shared_ptr<WakeSignal> mWake;
    std::uint64_t mStartingPosition = 0;
    std::atomic<std::int32_t> mStatus{static_cast<std::int32_t>(kError)};
    bool mSilent = false;
    // Never measured: negative means no progress figure is known.
    std::atomic<double> mProgress{-1.0};
};

}  // namespace Norvane::UpdateManager
