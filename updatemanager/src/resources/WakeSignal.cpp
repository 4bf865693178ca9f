/*
 * Guards one optional callback with a mutex: Set and Clear replace it, and Raise calls it while
 * holding that same lock.
 */
#include "WakeSignal.h"

#include <utility>

namespace Norvane::UpdateManager
{

void WakeSignal::Set(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = std::move(handler);
}

void WakeSignal::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = nullptr;
}

void WakeSignal::Raise()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mHandler)
    {
        mHandler();
    }
}

}  // namespace Norvane::UpdateManager
