#pragma once

#include <boost/filesystem/path.hpp>

namespace Norvane::UpdateManager
{

// Marks a mount point of an installer image as used by a live updater: an exclusive lock on
// "<mount point>.lock" beside it, held from before the image is mounted until after it is
// unmounted. The kernel drops the lock when its process ends, however it ends, so a mount point
// whose lock can be taken was left by an updater that is gone.
class MountPointLock
{
public:
    MountPointLock() = default;
    ~MountPointLock();
    MountPointLock(const MountPointLock&) = delete;
    MountPointLock& operator=(const MountPointLock&) = delete;

    // Takes the lock of mountPoint without waiting (releasing any other this object held).
    // False when another process holds it or the lock file cannot be made.
    bool TryLock(const boost::filesystem::path& mountPoint);
    // Releases the lock and removes its file; nothing when none is held.
    void Unlock();

private:
    int mDescriptor = -1;
    boost::filesystem::path mFile;
};

}  // namespace Norvane::UpdateManager
