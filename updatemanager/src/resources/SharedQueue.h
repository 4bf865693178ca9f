#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace Norvane::UpdateManager
{

// A blocking first-in first-out queue shared between threads. Every operation takes the queue's
// own mutex; WaitAndPop blocks until an element is there.
template <typename T>
class SharedQueue
{
public:
    void Push(T value)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mItems.push_back(std::move(value));
        }
        mCondition.notify_one();
    }

    void WaitAndPop(T& out)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return !mItems.empty(); });
        out = std::move(mItems.front());
        mItems.pop_front();
    }

    bool IsEmpty() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems.empty();
    }

    // Removes the oldest element, if any.
    void DropFront()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mItems.empty())
        {
            mItems.pop_front();
        }
    }

private:
    std::deque<T> mItems;
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
};

}  // namespace Norvane::UpdateManager
