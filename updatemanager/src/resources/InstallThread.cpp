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
    if (installer != nullptr)
    {
        mInputQueue.push(installer);
    }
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
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (mExit)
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
        mOutputQueue.push(installer);
    }
}

}  // namespace Norvane::UpdateManager
