#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <stdexcept>

namespace Norvane::Helper
{

// The SO_PEERCRED option of a Unix-domain socket (pid, uid and gid of the process at the other
// end, as the kernel saw them when the connection was made), in the form that Boost.Asio's
// get_option expects.
class PeerCredentials
{
public:
    template <typename Protocol>
    int level(const Protocol&) const
    {
        return SOL_SOCKET;
    }
    template <typename Protocol>
    int name(const Protocol&) const
    {
        return SO_PEERCRED;
    }
    template <typename Protocol>
    ucred* data(const Protocol&)
    {
        return &mValue;
    }
    template <typename Protocol>
    const ucred* data(const Protocol&) const
    {
        return &mValue;
    }
    template <typename Protocol>
    std::size_t size(const Protocol&) const
    {
        return sizeof(mValue);
    }
    template <typename Protocol>
    void resize(const Protocol&, std::size_t size)
    {
        if (size != sizeof(mValue))
        {
            throw std::length_error("unexpected SO_PEERCRED size");
        }
    }

    ucred mValue{};
};

}  // namespace Norvane::Helper
