#pragma once

#include <sys/types.h>

namespace Norvane::Helper
{

// When a process started, in clock ticks after boot (/proc/<pid>/stat): with the pid it names
// one process, which a later process given the same pid is not.
class ProcessStartTime
{
public:
    // Reads the start time of pid into startTime; false when the process does not exist or its
    // stat cannot be read.
    static bool Read(pid_t pid, unsigned long long& startTime);
};

}  // namespace Norvane::Helper
