#pragma once

#include <string>
#include <vector>

namespace Norvane::Helper
{

// The helper's units for the service manager: a socket unit "<label>.socket" that listens on the
// helper's socket and starts the service unit "<label>.service", which runs the helper. The
// Debian package ships them; a blessed helper gets them written into /etc/systemd/system.
class ServiceUnits
{
public:
    // True when the service manager runs (/run/systemd/system exists).
    static bool ManagerRuns();
    // True when the system has the service manager's unit folder, also where the manager does
    // not run now (a container that boots without it, an installation before a reboot).
    static bool ManagerInstalled();

    // The texts of the units for a helper of label that listens on socketPath and runs with the
    // arguments (the program first).
    static std::string SocketUnit(const std::string& label, const std::string& socketPath);
    static std::string ServiceUnit(const std::string& label,
                                   const std::vector<std::string>& arguments);

    // Stops the label's socket and service, so that no helper runs and none is started until
    // Install; true when neither runs any more (also when they were never installed).
    static bool Stop(const std::string& label);
    // Writes the label's units into the system's unit folder and enables the socket (started
    // at every boot); where the manager runs, also has it read them and starts the socket. False
    // (and one log line) when a step fails.
    static bool Install(const std::string& label, const std::string& socketPath,
                        const std::vector<std::string>& arguments);

    // Where Install writes the units.
    static const char* const kUnitFolder;

private:
    // Runs systemctl with the arguments; true when it exits with 0 or with the status given as
    // also fine.
    static bool Systemctl(const std::vector<std::string>& arguments, int alsoFine = 0);
    static bool WriteUnit(const std::string& file, const std::string& text);
};

}  // namespace Norvane::Helper
