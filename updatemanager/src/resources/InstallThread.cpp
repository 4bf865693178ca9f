#include "InstallThread.h"

#include <chrono>

#include "Installer.h"
#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

InstallThread::InstallThread()
{
    mThread = std::thread(&InstallThread::Run, this);
}

InstallThread::~InstallThread()
{
    ExitAndJoin();
}

void InstallThread::ScheduleInstall(Installer* installer)
{
    if (installer != nullptr && mInputQueue.push(installer))
    {
        Wake();
    }
}

void InstallThread::Wake()
{
    // Taking the mutex orders the push (or the exit flag) before the thread's look at it, so
    // that the notification cannot fall between its look and its wait.
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
    }
    mWake.notify_one();
}

bool InstallThread::HasOutputCommand()
{
    return mOutputQueue.read_available() > 0;
}

Installer* InstallThread::PopOutputCommand()
{
    Installer* installer = nullptr;
    return mOutputQueue.pop(installer) ? installer : nullptr;
}

void InstallThread::ExitAndJoin()
{
    mExit.exchange(true);
    Wake();
    if (mThread.joinable())
    {
        mThread.join();
    }
}

void InstallThread::Run()
{
    CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kInfo, "Start install thread");
    if (mExit)
    {
        return;
    }
    for (;;)
    {
        Installer* installer = nullptr;
        if (!mInputQueue.pop(installer))
        {
            // Woken by new work or by the exit request; the time-out only bounds the wait.
            std::unique_lock<std::mutex> lock(mWakeMutex);
            mWake.wait_for(lock, kIdleWait,
                           [this] { return mExit || mInputQueue.read_available() > 0; });
            if (mExit && mInputQueue.read_available() == 0)
            {
                return;
            }
            continue;
        }
        if (installer == nullptr)
        {
            continue;
        }
        installer->Run();
        // Taken before the hand-back: from then on the installer is the manager's again.
        const std::shared_ptr<WakeSignal> wake = installer->GetWake();
        mOutputQueue.push(installer);
        if (wake)
        {
            wake->Raise();
        }
    }
}

}  // namespace Norvane::UpdateManager
