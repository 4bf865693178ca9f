#pragma once

#include <chrono>
#include <thread>

namespace Norvane::Testing
{

// Checks condition every interval until it holds or timeout has passed; true when it held. The
// condition is checked once more at the deadline, so that a wait on a busy machine whose last
// sleep ran past the deadline still sees a condition that became true meanwhile.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return condition();
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace Norvane::Testing
