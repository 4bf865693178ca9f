#pragma once

#include <set>

namespace Norvane
{

// Receives events of type E from an EventSource<E>.
template <typename E>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void notify(const E& event) = 0;
};

// Publishes events of type E to registered listeners, synchronously on the calling thread.
// Not thread-safe: AddListener, RemoveListener and Notify of one source are called from one
// thread. Listeners are not owned and must unregister before they are destroyed; a listener's
// notify must not add or remove listeners of the same source.
template <typename E>
class EventSource
{
public:
    virtual ~EventSource() = default;

    // Adding a listener twice keeps one registration.
    void AddListener(IEventListener<E>* listener) { mListeners.insert(listener); }

    void RemoveListener(IEventListener<E>* listener) { mListeners.erase(listener); }

    // Calls every listener in ascending pointer order, skipping null entries.
    void Notify(const E& event)
    {
        for (IEventListener<E>* listener : mListeners)
        {
            if (listener != nullptr)
            {
                listener->notify(event);
            }
        }
    }

private:
    std::set<IEventListener<E>*> mListeners;
};

}  // namespace Norvane
