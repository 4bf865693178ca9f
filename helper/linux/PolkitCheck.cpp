/*
 * Builds a pkcheck command line for one subject and runs it through RunProgram, with a deadline
 * and a stop flag. Status 0 means authorised. The timeout, a stop, a program that cannot run and
 * pkcheck's own refusal each leave a different text in reason.
 */
#include "PolkitCheck.h"

#include <vector>

#include "basictools/process.h"

namespace Norvane::Helper
{

bool PolkitCheck::Authorizes(const std::string& pkcheck, const std::string& action,
                             const Subject& subject, std::chrono::milliseconds deadline,
                             const std::atomic<bool>* stop, std::string& reason)
{
    // The --process value is "pid,start-time,uid": pid 1234 started at tick 56789 by uid 1000
    // gives "1234,56789,1000".
    const std::vector<std::string> command = {pkcheck, "--action-id", action, "--process",
                                              std::to_string(subject.mPid) + "," +
                                                  std::to_string(subject.mStartTime) + "," +
                                                  std::to_string(subject.mUid)};
    RunOptions options = IsolatedRunOptions(deadline, stop);
    options.mOutputFile = "/dev/null";
    std::string error;
    const int status = RunProgram(command, options, &error);
    if (status == 0)
    {
        return true;
    }
    if (status == kRunTimedOut)
    {
        reason = "pkcheck did not answer within " + std::to_string(deadline.count()) + " ms";
    }
    else if (status == kRunStopped)
    {
        reason = "the helper is stopping";
    }
    else if (status < 0)
    {
        // When RunProgram gives no message, the reason still names the pkcheck path that could not
        // be run.
        reason = error.empty() ? "cannot run " + pkcheck : error;
    }
    else
    {
        // 1: not authorised; 2: only with an authentication, which is never asked for here.
        reason = "polkit does not authorise it for " + action + " (pkcheck status " +
                 std::to_string(ExitCodeOf(status)) + ")";
    }
    return false;
}

}  // namespace Norvane::Helper
