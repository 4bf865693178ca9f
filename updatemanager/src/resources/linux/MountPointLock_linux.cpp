#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updatemanager/src/resources/MountPointLock.h"

namespace Norvane::UpdateManager
{

MountPointLock::~MountPointLock()
{
    Unlock();
}

bool MountPointLock::TryLock(const boost::filesystem::path& mountPoint)
{
    Unlock();
    const boost::filesystem::path file = mountPoint.string() + ".lock";
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int descriptor =
            ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0)
        {
            return false;
        }
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0)
        {
            ::close(descriptor);
            return false;
        }
        // The holder before may have removed the file between our open and our lock: only a
        // lock on the file that the name still gives counts.
        struct stat held
        {
        };
        struct stat named
        {
        };
        if (::fstat(descriptor, &held) == 0 && ::lstat(file.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        {
            mDescriptor = descriptor;
            mFile = file;
            return true;
        }
        ::close(descriptor);
    }
    return false;
}

void MountPointLock::Unlock()
{
    if (mDescriptor < 0)
    {
        return;
    }
    // Removed while still held, so that nobody locks a file that is about to go.
    ::unlink(mFile.c_str());
    ::close(mDescriptor);
    mDescriptor = -1;
    mFile.clear();
}

}  // namespace Norvane::UpdateManager
