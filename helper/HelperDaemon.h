#pragma once

#include <string>

#include "HelperOptions.h"
#include "HelperService.h"

namespace Norvane::Helper::HelperDaemon
{

// The helper's log levels: its own category at info, the link's at warning.
void SetUpLog();

// Serves the privileged service of label for the clients of the installation record (and the
// session clients of policy that polkit authorises) until SIGTERM, SIGINT or SIGHUP, or until it
// has been idle when the service manager started it; the options name the record, the package
// installer and its time limit, the trusted keys and the staging folder (defaults beside the
// running helper and of this build). With --daemon the process forks: the first returns 0 once the
// second serves, 1 when it could not. Returns the exit status: 0 after a stop signal, 1 when it
// cannot serve, 2 for a bad option value (the usage is then printed). policy is what the build lets
// it accept.
int Serve(const HelperOptions& options, const std::string& label,
          const HelperService::Policy& policy);

}  // namespace Norvane::Helper::HelperDaemon
