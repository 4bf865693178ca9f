#pragma once

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "basictools/CSingleton.h"

namespace Norvane::UpdateManager
{

class Installer;

// The one thread on which installations run, one installer at a time. The manager's thread is
// the only producer of the input queue and the only consumer of the output queue; the install
// thread is the other end of both. The thread starts with the singleton and sleeps on a
// condition until an installer is scheduled or the exit is requested; an exit request is
// honoured once the input queue is empty.
class InstallThread : public CSingleton<InstallThread>
{
public:
    static constexpr std::size_t kQueueCapacity = 32;

    // Starts the thread; throws std::system_error when it cannot be started.
    InstallThread();
    // Requests the exit and joins the thread.
    ~InstallThread() override;

    // Queues installer for installation; a null pointer, or a full queue, is ignored.
    void ScheduleInstall(Installer* installer);
    bool HasOutputCommand();
    // The oldest installer whose installation has returned, or null.
    Installer* PopOutputCommand();
    // Requests the exit and joins the thread; installers already queued still run first.
    void ExitAndJoin();

private:
    // Longest idle wait between two looks at the queue and the exit flag; a notification ends
    // it at once.
    static constexpr std::chrono::seconds kIdleWait{5};

    void Run();
    void Wake();

    std::thread mThread;
    std::atomic<bool> mExit{false};
    // Only for the idle thread's wait: the queues themselves need no lock.
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> mInputQueue;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> mOutputQueue;
};

}  // namespace Norvane::UpdateManager
