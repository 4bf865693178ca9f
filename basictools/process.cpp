/*
 * Starts a program with posix_spawn and then waits for it. Options can redirect its standard
 * streams, replace its environment, and isolate it in its own process group with a default signal
 * state and few descriptors. Without a time limit or stop flag it blocks in waitpid; with either
 * it polls the child, sleeping on a pidfd when the kernel provides one, and kills the child with
 * SIGKILL once the limit passes or the flag is set. Results are raw wait statuses, -1 with a
 * reason for failures, or one of the two negative kill codes.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace Norvane
{

namespace
{

constexpr std::chrono::milliseconds kStopCheckInterval{100};

int Fail(std::string* error, const std::string& reason)
{
    if (error != nullptr)
    {
        *error = reason;
    }
    return -1;
}

// Waits for pid without a limit; false (errno set) when it cannot be waited for.
bool WaitForExit(pid_t pid, int& status)
{
    // A waitpid interrupted by a signal is retried; any other error ends the wait.
    while (::waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            return false;
        }
    }
    return true;
}

// Sleeps until pid has ended or timeout has passed: on a process descriptor when the kernel
// offers one, else in short steps.
void SleepWhileRunning(int processFd, std::chrono::milliseconds timeout)
{
    if (processFd >= 0)
    {
        // A pidfd becomes readable when the process ends, so poll returns early then; otherwise it
        // waits the whole timeout.
        pollfd entry{processFd, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(timeout.count()));
        return;
    }
    // Without a pidfd the sleep is capped at 20 ms, so an ended child is noticed within about that
    // time.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(20)));
}

// Waits for pid until it ends, the time limit passes or stop is set; kills it (its group when
// isolated) in the latter two cases. Returns the wait status, kRunTimedOut, kRunStopped or -1.
int WaitWithLimit(pid_t pid, const RunOptions& options, const std::string& program,
                  std::string* error)
{
    const auto start = std::chrono::steady_clock::now();
    // Gives -1 where the kernel lacks pidfd_open, and the loop then falls back to short sleeps.
    const int processFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Close-on-exec keeps this descriptor out of programs that other threads spawn in the
    // meantime.
    if (processFd >= 0)
    {
        ::fcntl(processFd, F_SETFD, FD_CLOEXEC);
    }
    int status = 0;
    int result = 0;
    for (;;)
    {
        // With WNOHANG, waitpid returns 0 while the child still runs; EINTR just repeats the loop.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
        {
            result = status;
            break;
        }
        if (ended < 0 && errno != EINTR)
        {
            result = Fail(error, "cannot wait for " + program + ": " + std::strerror(errno));
            break;
        }
        std::chrono::milliseconds slice = kStopCheckInterval;
        if (options.mTimeLimit.count() > 0)
        {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            if (elapsed >= options.mTimeLimit)
            {
                result = kRunTimedOut;
            }
            // Example: a 250 ms limit with 180 ms elapsed gives a 70 ms slice instead of 100; once
            // the limit is reached, the kill below comes before any sleep.
            slice = std::min(slice, options.mTimeLimit - elapsed);
        }
        // The time limit is checked first, so a child that is past its limit and also stopped
        // reports kRunTimedOut.
        if (result == 0 && options.mStop != nullptr && options.mStop->load())
        {
            result = kRunStopped;
        }
        if (result != 0)
        {
            ::kill(options.mIsolated ? -pid : pid, SIGKILL);
            // Reaps the killed child so it does not stay a zombie; its status is not used because
            // result already holds the outcome.
            WaitForExit(pid, status);
            break;
        }
        SleepWhileRunning(processFd, slice);
    }
    if (processFd >= 0)
    {
        ::close(processFd);
    }
    return result;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, const RunOptions& options, std::string* error)
{
    if (argv.empty())
    {
        return Fail(error, "no program");
    }
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& word : argv)
    {
        // argv outlives the spawn, so these pointers stay valid for it; the cast only fits
        // posix_spawn's signature.
        arguments.push_back(const_cast<char*>(word.c_str()));
    }
    arguments.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.mNullInput)
    {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (!options.mOutputFile.empty())
    {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.mOutputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0640);
        // Descriptor 2 becomes a copy of the opened descriptor 1, so both streams append to the
        // same file.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.mIsolated)
    {
        // Example: with a passed descriptor it becomes 3 and everything from 4 up is closed;
        // without one, everything from 3 up is closed.
        int firstClosed = STDERR_FILENO + 1;
        if (options.mPassedDescriptor >= 0)
        {
            // dup2 onto the same number clears close-on-exec there as well.
            posix_spawn_file_actions_adddup2(&actions, options.mPassedDescriptor, firstClosed);
            ++firstClosed;
        }
        posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        // An empty mask plus the default action for every signal means the child inherits none of
        // the caller's blocked or ignored signals.
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        // Group 0 makes the child's pid its group id, which lets kill(-pid) also reach the child's
        // own children.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = 0;
    // arguments[0] is used as a path as it stands, with no PATH search.
    const int spawnError =
        ::posix_spawn(&pid, arguments[0], &actions, &attributes, arguments.data(),
                      options.mEnvironment != nullptr ? options.mEnvironment : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0)
    {
        return Fail(error, "cannot start " + argv[0] + ": " + std::strerror(spawnError));
    }
    // Either option needs the polling wait; otherwise one blocking wait is enough.
    if (options.mTimeLimit.count() > 0 || options.mStop != nullptr)
    {
        return WaitWithLimit(pid, options, argv[0], error);
    }
    int status = 0;
    if (!WaitForExit(pid, status))
    {
        return Fail(error, "cannot wait for " + argv[0] + ": " + std::strerror(errno));
    }
    return status;
}

RunOptions IsolatedRunOptions(std::chrono::milliseconds timeLimit, const std::atomic<bool>* stop)
{
    // Static: the options point at it for as long as any caller runs a program.
    static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    static char* environment[] = {path, nullptr};
    RunOptions options;
    options.mNullInput = true;
    options.mEnvironment = environment;
    options.mIsolated = true;
    options.mTimeLimit = timeLimit;
    options.mStop = stop;
    return options;
}

int ExitCodeOf(int waitStatus)
{
    // Negative results such as -1, kRunTimedOut and kRunStopped give -1, as does a program ended
    // by a signal.
    return waitStatus >= 0 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

}  // namespace Norvane
