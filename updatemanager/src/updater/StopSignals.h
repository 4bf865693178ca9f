#pragma once

namespace Norvane::Updater
{

// The requests to stop that a user or the system sends the updater (SIGINT from a terminal,
// SIGTERM from a session manager or kill). Once Install has run, such a signal no longer ends
// the process: it is recorded, and the window stops the update in order at its next tick.
class StopSignals
{
public:
    // Replaces the handlers of SIGINT and SIGTERM (also the toolkit's SIGINT handler, which
    // would end the run with status 0). Call on the main thread once the toolkit has started.
    static void Install();
    // The last stop signal received; 0 when none came.
    static int Received();
    // The exit status that shells give a process ended by signal: 128 + its number.
    static int ExitStatus(int signal) { return 128 + signal; }
    // "SIGINT", "SIGTERM", or "signal N".
    static const char* Name(int signal);
};

}  // namespace Norvane::Updater
