#pragma once

#include <string>

namespace Norvane::Helper
{

// The listening socket that the service manager hands to a service started by socket
// activation (the LISTEN_FDS protocol), for the helper to serve instead of making its own.
class ServiceActivation
{
public:
    enum class Result
    {
        // The process was not started through socket activation: it listens by itself.
        kNotActivated,
        // descriptor holds the listening socket of socketPath, close-on-exec.
        kHandedOver,
        // Sockets were handed over, but not exactly one listening stream socket at socketPath;
        // they are closed, and one line says why.
        kUnusable
    };

    // Takes the socket handed to this process and removes the activation variables from the
    // environment, so that no program the helper starts takes the socket for its own.
    static Result TakeListeningSocket(const std::string& socketPath, int& descriptor);
};

}  // namespace Norvane::Helper
