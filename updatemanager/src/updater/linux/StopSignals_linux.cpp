#include <signal.h>

#include <atomic>

#include "updatemanager/src/updater/StopSignals.h"

namespace Norvane::Updater
{

namespace
{

// Written by the handler, read by the message thread: a lock-free atomic is safe in a handler.
std::atomic<int> sReceived{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnStopSignal(int signal)
{
    sReceived.store(signal);
}

}  // namespace

void StopSignals::Install()
{
    struct sigaction action
    {
    };
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume; the message loop notices the signal at its next tick.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

int StopSignals::Received()
{
    return sReceived.load();
}

const char* StopSignals::Name(int signal)
{
    switch (signal)
    {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a signal";
    }
}

}  // namespace Norvane::Updater
