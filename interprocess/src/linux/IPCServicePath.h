#pragma once

#include <string>

namespace Norvane::IPC::ServicePath
{

// The folder that holds the sockets of services: the folder set with SetFolderOverride when
// there is one; otherwise "/run" for a privileged service and $XDG_RUNTIME_DIR (else "/tmp") for
// any other.
std::string ServiceFolder(bool privileged);

// The socket of a service: the service folder followed by "/" and the service name.
std::string SocketPath(const std::string& serviceName, bool privileged);

// Makes every later lookup use folder, for services of both kinds; an empty text restores the
// normal folders. Tests use it to keep their services in a temporary folder.
void SetFolderOverride(const std::string& folder);

}  // namespace Norvane::IPC::ServicePath
