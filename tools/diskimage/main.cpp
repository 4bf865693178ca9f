// updater-diskimage: attaches an installer disk image (a read-only squashfs image) at a mount
// point of its own, and detaches it again.
//
//   updater-diskimage attach IMAGE -mountpoint DIR
//   updater-diskimage detach DIR
//
// attach creates DIR (which must not exist) and mounts IMAGE there read-only, without devices
// or set-user-id programs: with a loop mount when running as root, else with squashfuse as the
// user (FUSE's allow_root is not used: it needs a system-wide setting, and the root helper
// receives the package as an open descriptor instead of reading the mount). On failure it
// removes DIR again and exits non-zero. detach unmounts DIR and removes it, so that an existing DIR
// always means a mounted image.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "basictools/process.h"

namespace
{

const char* const kMount = "/usr/bin/mount";
const char* const kUnmount = "/usr/bin/umount";
const char* const kSquashfuse = "/usr/bin/squashfuse";
const char* const kFusermount = "/usr/bin/fusermount3";

int Usage()
{
    std::fprintf(stderr,
                 "usage: updater-diskimage attach IMAGE -mountpoint DIR\n"
                 "       updater-diskimage detach DIR\n");
    return 2;
}

int Attach(const std::string& image, const std::string& mountPoint)
{
    struct stat info
    {
    };
    if (::stat(image.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        std::fprintf(stderr, "updater-diskimage: %s is not a regular file\n", image.c_str());
        return 1;
    }
    if (::mkdir(mountPoint.c_str(), 0755) != 0)
    {
        std::perror(("updater-diskimage: cannot create " + mountPoint).c_str());
        return 1;
    }
    const int status =
        ::geteuid() == 0
            ? Norvane::RunProgram(
                  {kMount, "-t", "squashfs", "-o", "loop,ro,nodev,nosuid", "--", image, mountPoint})
            : Norvane::RunProgram({kSquashfuse, "-o", "ro,nodev,nosuid", image, mountPoint});
    if (status != 0)
    {
        std::fprintf(stderr, "updater-diskimage: cannot mount %s at %s\n", image.c_str(),
                     mountPoint.c_str());
        ::rmdir(mountPoint.c_str());
        return 1;
    }
    return 0;
}

int Detach(const std::string& mountPoint)
{
    const int status = ::geteuid() == 0
                           ? Norvane::RunProgram({kUnmount, "--", mountPoint})
                           : Norvane::RunProgram({kFusermount, "-u", "--", mountPoint});
    if (status != 0)
    {
        std::fprintf(stderr, "updater-diskimage: cannot unmount %s\n", mountPoint.c_str());
        return 1;
    }
    if (::rmdir(mountPoint.c_str()) != 0)
    {
        std::perror(("updater-diskimage: cannot remove " + mountPoint).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "attach" && argc == 5 && std::string(argv[3]) == "-mountpoint")
    {
        return Attach(argv[2], argv[4]);
    }
    if (verb == "detach" && argc == 3)
    {
        return Detach(argv[2]);
    }
    return Usage();
}
