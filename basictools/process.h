#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace Norvane
{

// How RunProgram sets up the program's process.
struct RunOptions
{
    // Standard input from /dev/null instead of the caller's.
    bool mNullInput = false;
    // When not empty, standard output and error are appended to this file (created 0640).
    std::string mOutputFile;
    // The program's environment; null passes the caller's.
    char* const* mEnvironment = nullptr;
    // The program gets no descriptor but 0, 1 and 2 (and 3, see mPassedDescriptor), an empty
    // signal mask with the default actions, and a process group of its own (which a kill below
    // ends as a whole).
    bool mIsolated = false;
    // When not -1, an isolated program also gets this descriptor as its descriptor 3 (without
    // close-on-exec, so that its own children inherit it too): a file that the program and its
    // children open as /proc/self/fd/3, however long the caller lives.
    int mPassedDescriptor = -1;
    // When not zero, the program (its process group when isolated) is killed once it has run
    // this long, and RunProgram returns kRunTimedOut.
    std::chrono::milliseconds mTimeLimit{0};
    // When not null, the program is killed once this becomes true (checked about every 100 ms),
    // and RunProgram returns kRunStopped.
    const std::atomic<bool>* mStop = nullptr;
};

// Options for a program that the privileged helper runs as root: standard input from /dev/null,
// isolated, a fixed PATH of the system's folders as its whole environment, and the given time
// limit and stop flag.
RunOptions IsolatedRunOptions(std::chrono::milliseconds timeLimit, const std::atomic<bool>* stop);

// RunProgram's results for a program that it killed.
constexpr int kRunTimedOut = -2;
constexpr int kRunStopped = -3;

// Runs the program argv[0] (a path; no search, no shell) with the given arguments and waits for
// it. Returns its wait status as system() would: 0 for a program that exited with 0. Returns -1
// when it could not be started or waited for, with the reason in error when one is given, and
// kRunTimedOut or kRunStopped when it was killed (see RunOptions).
int RunProgram(const std::vector<std::string>& argv, const RunOptions& options = RunOptions(),
               std::string* error = nullptr);

// The exit code of a wait status, or -1 when the program did not exit normally.
int ExitCodeOf(int waitStatus);

}  // namespace Norvane
