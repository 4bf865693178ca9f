#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/PackageStatement.h"

namespace Norvane::Helper
{

using IPC::PackageSignature;
using IPC::PackageStatement;

class CopyDigest;

// What one copy of a package may take.
struct PackageCopyLimits
{
    std::uint64_t mMaxPackageSize = UINT64_MAX;
    // Space that a copy on disk always leaves free on the staging volume, beyond root's own
    // reserve.
    std::uint64_t mFreeSpaceReserve = 64ULL << 20;
    // Largest package that is staged in memory, on top of the share of the memory that the
    // system can spare (see PackageCheck::MemoryBound); 0: every package is staged on disk.
    std::uint64_t mMaxMemoryCopy = UINT64_MAX;
};

// The helper's copy and check of a package before root installs it. The package (and its
// signature, when one was sent) arrives as a descriptor opened by the client: root may not be
// able to open the client's path at all (a user's FUSE mount), and a path could be swapped
// after the client named it. What the descriptor reads must be a regular file; it is copied,
// from its start whatever the descriptor's offset, where only root can reach it, and everything
// after works on that copy, which the requesting user can no longer change.
//
// A package that is small against the memory that the system can spare is copied into an
// anonymous memory file, sealed once the copy is complete so that nobody (root included) can
// write, grow or shrink it any more. Each tool that works on it gets a read-only descriptor of
// it as its descriptor 3 and its path as /proc/self/fd/3, so that an installer keeps it (and its
// children reach it) even when the helper is gone. It is never written to a disk and leaves
// nothing behind when the last of them ends, however the helper ends. Any other package (or one
// whose size cannot be read before the copy) is copied into a request folder of its own inside
// the staging folder, which only root may enter. Either way:
// - its signature must be one of a trusted key: either the raw signature of the copy's bytes, or
//   a signed statement (PackageStatement) of the size and SHA-256 that the copy has. The copy's
//   SHA-256 is taken of the copy itself while it is made, beside the copying process, so that it
//   costs no second pass;
// - its package name and version are read with dpkg-deb, and a version lower than the
//   installed version of that package is refused.
// The request folder (which holds the tools' output, and the copy when it is on disk) is removed
// when the check is destroyed, and the memory file is closed.
//
// The copy is bounded before anything is checked: a package larger than the maximum size, or
// one that would leave less than the free-space reserve to ordinary users of the staging
// volume, is refused, so that no request can fill the volume that root writes to; a copy in
// memory may not grow past its memory bound.
class PackageCheck
{
public:
    // Name prefix of the folder of one request's copy inside the staging folder. The name goes
    // on with the ProcessMark of the helper that made it, "-" and six random characters.
    static constexpr const char* kFolderPrefix = "request.";
    // A copy that has read nothing for this long is killed and the package refused: a read
    // from a FUSE file system of the user's may never answer.
    static constexpr std::chrono::seconds kDefaultCopyStallLimit{60};
    // The path of a copy in memory for the tools that work on it.
    static constexpr const char* kToolPath = "/proc/self/fd/3";

    // Who made a request folder of the staging folder, by its name.
    enum class Maker
    {
        kRunning,  // a helper that still runs
        kGone,     // a process that no longer runs
        kUnknown,  // not said by the name (a folder of an older build, or no request folder)
    };

    using Limits = PackageCopyLimits;

    // stagingRoot: a folder that only root may enter (made with mode 0700 when missing).
    // stop: when it becomes true, a running copy or check ends as failed.
    // limits: what one copy may take.
    PackageCheck(std::string stagingRoot, const std::atomic<bool>& stop, Limits limits = Limits(),
                 std::chrono::milliseconds copyStallLimit = kDefaultCopyStallLimit);
    ~PackageCheck();

    PackageCheck(const PackageCheck&) = delete;
    PackageCheck& operator=(const PackageCheck&) = delete;

    // Reads the signature file that the descriptor reads (-1: none was sent), then copies the
    // package that the descriptor reads into memory or a new staging folder; true when
    // StagedPackage() is that copy. Else false, with the reason (a text for the reply after
    // "refused: ") and one log line. A signature file that is a statement has the copy hashed
    // while it is made; a fault of the signature file is told by Check. name: the client's name
    // of the package, for the log.
    bool Stage(int package, int signature, const std::string& name, std::string& reason);
    // Checks the staged package with the keys and the signature that Stage read. True when it
    // may be installed; else false, with the reason and one log line.
    bool Check(const PackageSignature& keys, std::string& reason);

    // The copy's path for root's tools: a file in the request folder, or the memory file as
    // kToolPath for a tool that gets ToolDescriptor() as its descriptor 3.
    const std::string& StagedPackage() const { return mStagedPackage; }
    bool StagedInMemory() const { return mInMemory; }
    // A read-only descriptor of the sealed memory file, for the tools that work on it (owned by
    // the check); -1 when the copy is on disk.
    int ToolDescriptor() const { return mToolDescriptor; }
    // The request folder, for the output of the programs that work on the copy.
    const std::string& Folder() const { return mFolder; }
    const std::string& PackageName() const { return mName; }
    const std::string& PackageVersion() const { return mVersion; }

    // "<pid>.<start time>" of a running process: the start time (in clock ticks after boot)
    // tells it apart from a later process with the same pid. Empty when none runs with that pid.
    static std::string ProcessMark(pid_t pid);
    // The maker of the request folder named folderName.
    static Maker MakerOf(const std::string& folderName);
    // The largest package that is staged in memory: a quarter of what /proc/meminfo calls
    // available (0 when it cannot be read), and at most limits.mMaxMemoryCopy. The copy cannot
    // be dropped like the page cache, only swapped, while dpkg unpacks the package through the
    // page cache beside it and the user's programs go on running: a quarter leaves the rest to
    // them and keeps the copy far from memory pressure.
    static std::uint64_t MemoryBound(const Limits& limits);

private:
    bool MakeStagingFolder(std::string& reason);
    // Opens the target of the copy: a sealable memory file when inMemory, else a new file in the
    // request folder. Sets mStagedDescriptor and mStagedPackage.
    bool OpenTarget(bool inMemory);
    // Seals the memory file against every later change and opens mToolDescriptor.
    bool Seal();
    // Copies what source reads into memory or the request folder; size: its size, or -1 when it
    // is not known before the copy. The copy runs in a process of its own, killed when it stalls
    // for the stall limit or stop becomes true: a read that never answers is left behind that way.
    // With digest, this thread hashes the copy behind that process as it grows, and the rest of
    // it once it is complete (and sealed).
    bool Copy(int source, off_t size, CopyDigest* digest, std::string& reason);
    // The child's copy loop: only system calls, as a child of a threaded process may make.
    // Returns one of the child's exit codes (see PackageCheck.cpp).
    // Copies what source reads into target; an exit code of the copy's process (CopyResult):
    // more than maxSize bytes, or more than room, end it.
    static int CopyBlocks(int source, int target, char* buffer, std::size_t bufferSize,
                          unsigned long long maxSize, unsigned long long room);
    // Reads the signature file: a raw signature, or else a statement, parsed into mStatement.
    bool ReadSignature(int descriptor, std::string& reason);
    // The check of the raw signature over the whole copy, or of the statement against the
    // copy's size and digest.
    bool CheckSignature(const PackageSignature& keys, std::string& reason) const;
    // Hashes the rest of the complete copy into mCopySize and mCopyDigest.
    bool FinishDigest(CopyDigest& digest);
    bool ReadFields(std::string& reason);
    bool CheckVersion(std::string& reason);
    // Runs a dpkg tool with an argument vector; its exit code, or -1. Its output (standard
    // output and error) is the content of outputFile afterwards.
    int RunTool(const std::vector<std::string>& arguments, const std::string& outputFile) const;

    const std::string mStagingRoot;
    const std::atomic<bool>& mStop;
    const std::chrono::milliseconds mCopyStallLimit;
    const Limits mLimits;
    std::string mFolder;
    std::string mClientName;
    std::string mStagedPackage;
    int mStagedDescriptor = -1;
    bool mInMemory = false;
    int mToolDescriptor = -1;
    // What Stage read of the signature: a raw signature, or a statement (mIsStatement) with the
    // size and SHA-256 of the copy; or the fault that Check reports.
    std::string mSignature;
    std::string mSignatureFault;
    bool mIsStatement = false;
    PackageStatement mStatement;
    std::uint64_t mCopySize = 0;
    std::string mCopyDigest;
    std::string mName;
    std::string mVersion;
};

}  // namespace Norvane::Helper
