#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "SharedQueue.h"

namespace Norvane::UpdateManager
{

// A worker thread that runs queued jobs one after the other, in the order they were sent.
// Destruction runs the jobs still queued, then ends and joins the thread.
class ActiveDownloader
{
public:
    using Job = std::function<void()>;

    // Starts the worker. Throws std::system_error when no thread can be started.
    static std::unique_ptr<ActiveDownloader> createActive(const std::string& name);

    virtual ~ActiveDownloader();

    ActiveDownloader(const ActiveDownloader&) = delete;
    ActiveDownloader& operator=(const ActiveDownloader&) = delete;

    // Queues a job; callable from any thread.
    void Send(Job job);

private:
    explicit ActiveDownloader(std::string name);

    void Run();
    void DoDone();

    // Constant after construction.
    const std::string mName;
    SharedQueue<Job> mQueue;
    std::thread mThread;
    // Touched by the worker thread only.
    bool mDone = false;
};

}  // namespace Norvane::UpdateManager
