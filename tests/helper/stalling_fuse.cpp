// A FUSE file system with one file, "package.deb", whose reads are never answered: what a
// user's own file system can do to a program that reads from it. With two files, it answers
// instead, with a file that changes while it is read: the bytes of BEFORE below the middle of
// the file and those of AFTER from there on (BEFORE's size; AFTER at least as long).
//
// Usage: stalling_fuse MOUNTPOINT [BEFORE AFTER]
// Serves in the foreground until SIGTERM, SIGINT or SIGHUP, then unmounts.
#define FUSE_USE_VERSION 34

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace
{

const char* const kFileName = "package.deb";
constexpr fuse_ino_t kFileInode = 2;
constexpr off_t kStallingFileSize = 1 << 20;
// The file's two contents when it answers; empty when it stalls.
std::string sBefore;
std::string sAfter;

struct stat Attributes(fuse_ino_t inode)
{
    struct stat info
    {
    };
    info.st_ino = inode;
    if (inode == FUSE_ROOT_ID)
    {
        info.st_mode = S_IFDIR | 0755;
        info.st_nlink = 2;
    }
    else
    {
        info.st_mode = S_IFREG | 0644;
        info.st_nlink = 1;
        info.st_size = sBefore.empty() ? kStallingFileSize : static_cast<off_t>(sBefore.size());
    }
    return info;
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name)
{
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kFileName) != 0)
    {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kFileInode;
    entry.attr = Attributes(kFileInode);
    fuse_reply_entry(request, &entry);
}

void GetAttributes(fuse_req_t request, fuse_ino_t inode, fuse_file_info*)
{
    if (inode != FUSE_ROOT_ID && inode != kFileInode)
    {
        fuse_reply_err(request, ENOENT);
        return;
    }
    const struct stat info = Attributes(inode);
    fuse_reply_attr(request, &info, 0);
}

void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file)
{
    if (inode != kFileInode)
    {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // Every read reaches this process, none is answered from the page cache.
    file->direct_io = 1;
    fuse_reply_open(request, file);
}

// Without contents never answered: the reader waits until it is killed or the file system goes.
void Read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*)
{
    if (sBefore.empty())
    {
        return;
    }
    const std::size_t begin = std::min(static_cast<std::size_t>(offset), sBefore.size());
    const std::size_t end = std::min(begin + size, sBefore.size());
    std::string bytes;
    for (std::size_t at = begin; at < end; ++at)
    {
        bytes += at < sBefore.size() / 2 ? sBefore[at] : sAfter[at];
    }
    fuse_reply_buf(request, bytes.data(), bytes.size());
}

std::string ReadWhole(const char* path)
{
    std::ifstream input(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4)
    {
        sBefore = ReadWhole(argv[2]);
        sAfter = ReadWhole(argv[3]);
    }
    if ((argc != 2 && argc != 4) ||
        (argc == 4 && (sBefore.empty() || sAfter.size() < sBefore.size())))
    {
        std::fputs("usage: stalling_fuse MOUNTPOINT [BEFORE AFTER]\n", stderr);
        return 2;
    }
    fuse_lowlevel_ops operations{};
    operations.lookup = Lookup;
    operations.getattr = GetAttributes;
    operations.open = Open;
    operations.read = Read;
    char* fuseArguments[] = {argv[0], nullptr};
    fuse_args arguments = FUSE_ARGS_INIT(1, fuseArguments);
    fuse_session* session = fuse_session_new(&arguments, &operations, sizeof(operations), nullptr);
    if (session == nullptr)
    {
        return 1;
    }
    int status = 1;
    if (fuse_set_signal_handlers(session) == 0)
    {
        if (fuse_session_mount(session, argv[1]) == 0)
        {
            status = fuse_session_loop(session) == 0 ? 0 : 1;
            fuse_session_unmount(session);
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    return status;
}
