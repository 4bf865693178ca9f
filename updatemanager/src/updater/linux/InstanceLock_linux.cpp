/*
 * Keeps a single updater per sku by holding an exclusive flock on a lock file named after that
 * sku. LockFile turns the sku into a file name in which every byte is a letter, digit, '.', '_',
 * '-' or a percent escape, and places it in the user's runtime folder or else in the given
 * fallback folder. TryLock opens that file and locks it without waiting, and keeps the descriptor
 * in mDescriptor, where the lock lives until the descriptor is closed by a later successful
 * TryLock or by the destructor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updatemanager/src/updater/InstanceLock.h"

namespace Norvane::Updater
{

namespace
{

// The folder for the lock file: the session's runtime folder when there is one of the user's.
std::string LockFolder(const std::string& fallbackFolder)
{
    // Only an absolute value is used; an unset or relative value falls through to the next
    // choices.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/')
    {
        return runtime;
    }
    const std::string userRuntime = "/run/user/" + std::to_string(::getuid());
    struct stat info
    {
    };
    // lstat does not follow a symlink, so the path is taken only if it is itself a directory owned
    // by this user.
    if (::lstat(userRuntime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::getuid())
    {
        return userRuntime;
    }
    return fallbackFolder;
}

}  // namespace

// Closing the descriptor is what releases the flock.
InstanceLock::~InstanceLock()
{
    if (mDescriptor >= 0)
    {
        ::close(mDescriptor);
    }
}

std::string InstanceLock::LockFile(const std::string& sku, const std::string& fallbackFolder)
{
    std::string name = "updater-";
    for (const char c : sku)
    {
        // The cast keeps bytes above 0x7F from going negative, so they compare and print as 0 to
        // 255.
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '.' || c == '_' || c == '-')
        {
            name += c;
        }
        else
        {
            char escaped[4];
            // Two hex digits always suffice for a byte, so the four-char buffer holds '%', both
            // digits and the terminator; a space becomes "%20".
            std::snprintf(escaped, sizeof(escaped), "%%%02X", byte);
            name += escaped;
        }
    }
    name += ".lock";
    std::string folder = LockFolder(fallbackFolder);
    // An empty folder leaves just the bare name, which is relative to the working directory.
    if (!folder.empty() && folder.back() != '/')
    {
        folder += '/';
    }
    return folder + name;
}

bool InstanceLock::TryLock(const std::string& sku, const std::string& fallbackFolder,
                           std::string& reason)
{
    const std::string file = LockFile(sku, fallbackFolder);
    boost::system::error_code ignored;
    // Errors are ignored here because a missing folder makes the open below fail with its own
    // reason.
    boost::filesystem::create_directories(boost::filesystem::path(file).parent_path(), ignored);
    // Close-on-exec: the relaunched product must not keep the lock.
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
    {
        reason = "cannot open the lock file " + file + ": " + std::strerror(errno);
        return false;
    }
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        ::close(descriptor);
        reason = error == EWOULDBLOCK ? "another updater is already updating " + sku
                                      : "cannot lock " + file + ": " + std::strerror(error);
        return false;
    }
    // The previous descriptor is closed only after the new lock is held, so a failed call keeps
    // the old lock.
    if (mDescriptor >= 0)
    {
        ::close(mDescriptor);
    }
    mDescriptor = descriptor;
    return true;
}

}  // namespace Norvane::Updater
