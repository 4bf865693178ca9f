#pragma once

namespace Norvane::Helper
{

// The resource limits of a process that serves every user: the helper must not run with the
// limits of whoever started it (a small file-size limit would kill it, by signal and without a
// log line, while it copies a package).
class ResourceLimits
{
public:
    // Lifts the limits on file size, processor time, memory and data size, and sets the open
    // files limit to the service manager's default, for this process and the programs it
    // starts. False (and one log line per limit) when a limit cannot be set; the others are
    // still set.
    static bool Reset();
};

}  // namespace Norvane::Helper
