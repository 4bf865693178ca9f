#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// Base of a lazily created process-wide instance: `class T : public CSingleton<T>`.
// getInstance() may be called from any thread; the instance is created once with T's default
// constructor. destroyInstance() deletes it; a later getInstance() creates a fresh one.
template <typename T>
class CSingleton
{
public:
    virtual ~CSingleton() = default;

    // Never returns null. An exception from T's constructor reaches the caller; nothing is stored.
    static T* getInstance()
    {
        if (T* instance = sInstance.load(std::memory_order_acquire))
        {
            return instance;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (!m_pSingleton)
        {
            m_pSingleton.reset(new T());
            sInstance.store(m_pSingleton.get(), std::memory_order_release);
        }
        return m_pSingleton.get();
    }

    // Takes the instance out and deletes it. Callers must make sure that no other thread still
    // uses the instance.
    static void destroyInstance()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        sInstance.store(nullptr, std::memory_order_release);
        std::unique_ptr<T> instance = std::move(m_pSingleton);
        instance.reset();
    }

protected:
    CSingleton() = default;

private:
    // Owns the instance; its destruction at normal process exit deletes an instance still held.
    inline static std::unique_ptr<T> m_pSingleton;
    // The same instance, published for the lock-free check of getInstance().
    inline static std::atomic<T*> sInstance{nullptr};
    // Guards creation and explicit destruction.
    inline static std::mutex mMutex;
};
