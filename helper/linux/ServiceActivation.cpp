/*
 * Asks the service manager, through sd_listen_fds, how many sockets it handed over. It keeps the
 * first one only when it is the single one and is a Unix stream socket listening on socketPath.
 * Any other handed sockets are closed, so no stray descriptor stays open.
 */
#include "ServiceActivation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstring>

#include "basictools/logger/CLog.h"

namespace Norvane::Helper
{

ServiceActivation::Result ServiceActivation::TakeListeningSocket(const std::string& socketPath,
                                                                 int& descriptor)
{
    descriptor = -1;
    CLog* log = CSingleton<CLog>::getInstance();
    const int count = sd_listen_fds(1);
    if (count == 0)
    {
        return Result::kNotActivated;
    }
    if (count < 0)
    {
        log->buildLog("helper", ELogLevel::kError,
                      "Cannot read the sockets handed over: ", std::strerror(-count));
        return Result::kUnusable;
    }
    const int first = SD_LISTEN_FDS_START;
    // A path length of 0 makes sd_is_socket_unix compare socketPath as a NUL-terminated string,
    // and 1 requires a listening socket.
    const bool usable =
        count == 1 && sd_is_socket_unix(first, SOCK_STREAM, 1, socketPath.c_str(), 0) > 0;
    if (!usable)
    {
        log->buildLog("helper", ELogLevel::kError, "Handed ", count,
                      " sockets, not the one listening stream socket ", socketPath);
        // Handed descriptors are numbered from SD_LISTEN_FDS_START, so this closes first to
        // first+count-1.
        for (int i = 0; i < count; ++i)
        {
            ::close(first + i);
        }
        return Result::kUnusable;
    }
    descriptor = first;
    return Result::kHandedOver;
}

}  // namespace Norvane::Helper
