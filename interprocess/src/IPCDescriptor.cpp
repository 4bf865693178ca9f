/*
 * Closes the owned descriptor on destruction, skipping negative values, and makes close-on-exec
 * duplicates numbered from zero upward.
 */
#include "IPCDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace Norvane::IPC
{

IPCDescriptor::~IPCDescriptor()
{
    if (mDescriptor >= 0)
    {
        ::close(mDescriptor);
    }
}

int IPCDescriptor::Duplicate(int descriptor)
{
    return descriptor < 0 ? -1 : ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

}  // namespace Norvane::IPC
