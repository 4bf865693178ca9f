#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Norvane::Testing
{

// Records, in order, what an update does that a user could see on the machine: files created
// ("created NAME", also by renaming into place) and deleted ("deleted NAME") in one folder, and
// file systems mounted ("mounted PATH") and unmounted ("unmounted PATH") below a mount base.
// Files are watched with inotify and mounts through the kernel's notification on
// /proc/self/mountinfo, so that nothing short-lived is missed. The watching thread runs from
// Start to Stop (or the destructor), which joins it.
class UpdateWatcher
{
public:
    UpdateWatcher(std::string folder, std::string mountBase)
        : mFolder(std::move(folder)), mMountBase(std::move(mountBase))
    {
    }
    ~UpdateWatcher() { Stop(); }
    UpdateWatcher(const UpdateWatcher&) = delete;
    UpdateWatcher& operator=(const UpdateWatcher&) = delete;

    // False when the folder or the mount table cannot be watched.
    bool Start()
    {
        mInotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        mMountInfo = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (mInotify < 0 || mMountInfo < 0 ||
            ::inotify_add_watch(mInotify, mFolder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0)
        {
            return false;
        }
        mMounts = ReadMounts();
        mThread = std::thread([this] { Watch(); });
        return true;
    }

    void Stop()
    {
        mStopping = true;
        if (mThread.joinable())
        {
            mThread.join();
        }
        for (int* fd : {&mInotify, &mMountInfo})
        {
            if (*fd >= 0)
            {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    std::vector<std::string> GetEvents() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

    // The events joined by "; ", for failure messages.
    std::string Describe() const
    {
        std::string text;
        for (const std::string& event : GetEvents())
        {
            text += (text.empty() ? "" : "; ") + event;
        }
        return text;
    }

private:
    void Watch()
    {
        while (!mStopping)
        {
            pollfd sources[2] = {{mInotify, POLLIN, 0}, {mMountInfo, POLLPRI, 0}};
            if (::poll(sources, 2, 50) <= 0)
            {
                continue;
            }
            if (sources[0].revents & POLLIN)
            {
                ReadFileEvents();
            }
            if (sources[1].revents & (POLLPRI | POLLERR))
            {
                CompareMounts(ReadMounts());
            }
        }
    }

    void ReadFileEvents()
    {
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        while ((length = ::read(mInotify, buffer, sizeof(buffer))) > 0)
        {
            for (ssize_t offset = 0; offset < length;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0)
                {
                    Record(std::string(event->mask & IN_DELETE ? "deleted " : "created ") +
                           event->name);
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    // Mount points below the mount base.
    std::set<std::string> ReadMounts()
    {
        std::set<std::string> mounts;
        ::lseek(mMountInfo, 0, SEEK_SET);
        std::string text;
        char buffer[4096];
        ssize_t length = 0;
        while ((length = ::read(mMountInfo, buffer, sizeof(buffer))) > 0)
        {
            text.append(buffer, static_cast<std::size_t>(length));
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
        {
            // Fields: id, parent id, major:minor, root, mount point, ...
            std::istringstream fields(line);
            std::string field;
            std::string mountPoint;
            for (int index = 0; index < 5 && fields >> field; ++index)
            {
                mountPoint = field;
            }
            if (mountPoint.compare(0, mMountBase.size(), mMountBase) == 0)
            {
                mounts.insert(mountPoint);
            }
        }
        return mounts;
    }

    void CompareMounts(const std::set<std::string>& now)
    {
        for (const std::string& mount : now)
        {
            if (mMounts.count(mount) == 0)
            {
                Record("mounted " + mount);
            }
        }
        for (const std::string& mount : mMounts)
        {
            if (now.count(mount) == 0)
            {
                Record("unmounted " + mount);
            }
        }
        mMounts = now;
    }

    void Record(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
    }

    // Constant after construction.
    const std::string mFolder;
    const std::string mMountBase;

    // Set by Start, then used by the watching thread alone until Stop has joined it.
    int mInotify = -1;
    int mMountInfo = -1;
    std::set<std::string> mMounts;
    std::thread mThread;
    std::atomic<bool> mStopping{false};

    mutable std::mutex mMutex;
    // Guarded by mMutex.
    std::vector<std::string> mEvents;
};

}  // namespace Norvane::Testing
