#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

namespace Norvane::Helper
{

// Asks polkit whether a process is authorised for an action, through pkcheck, without ever
// asking anyone: root's service must not make a user's desktop show a dialog. The process is
// named by its pid, start time and uid, so that a process that ended and whose pid was given to
// another is not taken for it.
class PolkitCheck
{
public:
    // What the system's polkit is asked with.
    static constexpr const char* kDefaultPkcheck = "/usr/bin/pkcheck";
    // pkcheck answers at once when polkit runs; a polkit that does not answer must not hold up
    // the helper, which serves one request at a time.
    static constexpr std::chrono::seconds kDefaultDeadline{10};

    struct Subject
    {
        pid_t mPid = 0;
        // Clock ticks after boot, as /proc/<pid>/stat gives it.
        unsigned long long mStartTime = 0;
        uid_t mUid = 0;
    };

    // True when pkcheck exits with status 0 (authorised) within the deadline. Otherwise false,
    // with why in reason: not authorised (or an authentication would be needed), no answer
    // within the deadline (pkcheck is killed), or pkcheck cannot be run. pkcheck runs with a
    // clean environment and no input, in a process group of its own that the deadline or stop
    // kills as a whole; its output is discarded.
    static bool Authorizes(const std::string& pkcheck, const std::string& action,
                           const Subject& subject, std::chrono::milliseconds deadline,
                           const std::atomic<bool>* stop, std::string& reason);
};

}  // namespace Norvane::Helper
