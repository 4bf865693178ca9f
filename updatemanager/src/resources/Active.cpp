/*
 * Runs an ActiveDownloader's jobs on its own thread: createActive starts Run, which pops jobs from
 * the shared queue until a queued DoDone sets the done flag, and the destructor queues that job
 * and joins.
 */
#include "Active.h"

#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

std::unique_ptr<ActiveDownloader> ActiveDownloader::createActive(const std::string& name)
{
    std::unique_ptr<ActiveDownloader> active(new ActiveDownloader(name));
    // The thread starts only after the object is built, so Run sees an initialised queue and name.
    active->mThread = std::thread(&ActiveDownloader::Run, active.get());
    return active;
}

ActiveDownloader::ActiveDownloader(std::string name) : mName(std::move(name)) {}

ActiveDownloader::~ActiveDownloader()
{
    // Sent as an ordinary job, so the jobs queued before it still run and mDone is written only on
    // the worker thread.
    Send([this] { DoDone(); });
    if (mThread.joinable())
    {
        mThread.join();
    }
}

void ActiveDownloader::Send(Job job)
{
    mQueue.Push(std::move(job));
}

void ActiveDownloader::Run()
{
    CSingleton<CLog>::getInstance()->buildLog("download", ELogLevel::kDebug,
                                              "ActiveDownloader Start Thread", mName);
    while (!mDone)
    {
        Job job;
        mQueue.WaitAndPop(job);
        if (job)
        {
            job();
        }
    }
    CSingleton<CLog>::getInstance()->buildLog("download", ELogLevel::kDebug,
                                              "ActiveDownloader Exit Thread", mName);
}

void ActiveDownloader::DoDone()
{
    mDone = true;
}

}  // namespace Norvane::UpdateManager
