/*
 * Builds unit texts by filling placeholders in the unit templates and writes each file through a
 * temporary and a rename. It then drives systemctl to stop, enable, reload and start the units.
 * Every systemctl call runs isolated, with no input and a time bound, and each failure leaves one
 * error line in the "install" log. Install writes both files before any systemctl call.
 */
#include "ServiceUnits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "basictools/logger/CLog.h"
#include "basictools/process.h"
#include "helper/linux/ServiceUnitTemplates.h"

namespace Norvane::Helper
{

namespace
{

const char* const kSystemctl = "/usr/bin/systemctl";
// Bound of one systemctl call: stopping a helper that runs an installer waits for it to end.
constexpr std::chrono::seconds kSystemctlTimeLimit{120};

void LogError(const std::string& text)
{
    CSingleton<CLog>::getInstance()->buildLog("install", ELogLevel::kError, text);
}

// The search resumes after the inserted text, so a replacement that contains from, such as "@X@"
// by "a@X@b", is not replaced again.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
    return text;
}

// One word of a command line in a unit: quoted, with the characters that the service manager
// would take as escapes, specifiers or variables written literally.
std::string UnitWord(const std::string& word)
{
    // For example, the word 50% $HOME becomes "50%% $$HOME" with the quotes, and a backslash or
    // quote inside gets a backslash before it.
    std::string quoted = "\"";
    for (const char c : word)
    {
        if (c == '\\' || c == '"')
        {
            quoted += '\\';
            quoted += c;
        }
        else if (c == '%')
        {
            quoted += "%%";
        }
        else if (c == '$')
        {
            quoted += "$$";
        }
        else
        {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace

const char* const ServiceUnits::kUnitFolder = "/etc/systemd/system";

bool ServiceUnits::ManagerRuns()
{
    struct stat info
    {
    };
    // lstat does not follow a symbolic link, so a link at this path does not count as the folder.
    return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

bool ServiceUnits::ManagerInstalled()
{
    struct stat info
    {
    };
    return ::lstat(kUnitFolder, &info) == 0 && S_ISDIR(info.st_mode);
}

std::string ServiceUnits::SocketUnit(const std::string& label, const std::string& socketPath)
{
    return ReplaceAll(ReplaceAll(kSocketUnitTemplate, "@UPDATER_HELPER_LABEL@", label),
                      "@UPDATER_HELPER_SOCKET@", socketPath);
}

std::string ServiceUnits::ServiceUnit(const std::string& label,
                                      const std::vector<std::string>& arguments)
{
    std::string command;
    for (const std::string& argument : arguments)
    {
        // The quoted words are joined by single spaces, so an argument that holds blanks stays one
        // word.
        command += (command.empty() ? "" : " ") + UnitWord(argument);
    }
    return ReplaceAll(ReplaceAll(kServiceUnitTemplate, "@UPDATER_HELPER_LABEL@", label),
                      "@UPDATER_HELPER_EXEC@", command);
}

bool ServiceUnits::Systemctl(const std::vector<std::string>& arguments, int alsoFine)
{
    std::vector<std::string> command = {kSystemctl};
    command.insert(command.end(), arguments.begin(), arguments.end());
    RunOptions options;
    options.mNullInput = true;
    options.mIsolated = true;
    options.mTimeLimit = kSystemctlTimeLimit;
    std::string error;
    const int status = RunProgram(command, options, &error);
    // A negative status fails whatever alsoFine is. A nonzero status passes only when its exit
    // code equals alsoFine, as Stop uses with 5.
    if (status != 0 && (status < 0 || ExitCodeOf(status) != alsoFine))
    {
        std::string text = "systemctl";
        for (const std::string& argument : arguments)
        {
            text += " " + argument;
        }
        LogError(text + " failed: " +
                 (status == kRunTimedOut ? std::string("no answer in time")
                  : status < 0           ? error
                                         : "status " + std::to_string(ExitCodeOf(status))));
        return false;
    }
    return true;
}

bool ServiceUnits::WriteUnit(const std::string& file, const std::string& text)
{
    // The text goes to file.new and is renamed over the unit, so the manager never reads a
    // half-written unit. On failure the temporary is removed.
    const std::string temporary = file + ".new";
    std::ofstream output(temporary, std::ios::trunc | std::ios::binary);
    output << text;
    // Closing flushes the stream, so a failed write shows in the stream state tested next.
    output.close();
    if (!output || ::chmod(temporary.c_str(), 0644) != 0 ||
        std::rename(temporary.c_str(), file.c_str()) != 0)
    {
        LogError("Cannot write the unit " + file);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

bool ServiceUnits::Stop(const std::string& label)
{
    // The socket first, so that no connection starts the service again while it stops. Units
    // that were never installed are not loaded: systemctl says so with status 5.
    constexpr int kNotLoaded = 5;
    return Systemctl({"stop", label + ".socket", label + ".service"}, kNotLoaded);
}

bool ServiceUnits::Install(const std::string& label, const std::string& socketPath,
                           const std::vector<std::string>& arguments)
{
    const std::string folder = kUnitFolder;
    // The socket unit is written first, and a failure of either write returns before systemctl is
    // run.
    if (!WriteUnit(folder + "/" + label + ".socket", SocketUnit(label, socketPath)) ||
        !WriteUnit(folder + "/" + label + ".service", ServiceUnit(label, arguments)))
    {
        return false;
    }
    if (!ManagerRuns())
    {
        // Enabling works on the files alone: the socket listens from the next boot with the
        // manager on.
        return Systemctl({"enable", label + ".socket"});
    }
    // daemon-reload makes the running manager read the new files before enable and start. The &&
    // chain stops at the first failing call, which has already logged.
    return Systemctl({"daemon-reload"}) && Systemctl({"enable", label + ".socket"}) &&
           Systemctl({"start", label + ".socket"});
}

}  // namespace Norvane::Helper
