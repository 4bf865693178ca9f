#pragma once

#include <functional>
#include <mutex>

namespace Norvane::UpdateManager
{

// Tells the thread that pumps the manager that a worker has finished something it waits for (a
// download job, an installation), so that it looks at once instead of at its next regular look.
// The pumping side sets the function that schedules its look and clears it before it goes away;
// Raise calls the function under the mutex, so that no call runs after Clear has returned.
// Shared (std::shared_ptr) by the manager and the jobs it hands to its workers.
class WakeSignal
{
public:
    // The function must return at once (it only schedules the look) and must not call Set,
    // Clear or Raise.
    void Set(std::function<void()> handler);
    void Clear();
    // From any thread; does nothing while no function is set.
    void Raise();

private:
    std::mutex mMutex;
    std::function<void()> mHandler;
};

}  // namespace Norvane::UpdateManager
