/*
 * Resolves the folder for service sockets. A process-wide override, guarded by a mutex, can be set
 * while other threads look paths up.
 */
#include "IPCServicePath.h"

#include <cstdlib>
#include <mutex>

namespace Norvane::IPC::ServicePath
{
namespace
{

std::mutex sOverrideMutex;
std::string sFolderOverride;

}  // namespace

std::string ServiceFolder(bool privileged)
{
    {
        std::lock_guard<std::mutex> lock(sOverrideMutex);
        if (!sFolderOverride.empty())
        {
            return sFolderOverride;
        }
    }
    if (privileged)
    {
        return "/run";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used; an empty or relative value falls back to /tmp.
    if (runtime != nullptr && runtime[0] == '/')
    {
        return runtime;
    }
    return "/tmp";
}

std::string SocketPath(const std::string& serviceName, bool privileged)
{
    return ServiceFolder(privileged) + "/" + serviceName;
}

void SetFolderOverride(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(sOverrideMutex);
    sFolderOverride = folder;
}

}  // namespace Norvane::IPC::ServicePath
