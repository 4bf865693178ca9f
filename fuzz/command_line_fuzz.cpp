// The install request, both ways. The input's first byte tells where the installer ends and the
// package begins: whatever Build makes of them must parse back into exactly those two (or Build
// must refuse them). The whole input, read as a request, must be refused or parse into
// arguments that build back into a request of the same arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "interprocess/src/InstallRequest.h"

namespace
{

namespace InstallRequest = Norvane::IPC::InstallRequest;

const std::string kInstaller = "/usr/libexec/norvane-updater/updater-package-installer";

std::vector<std::string> ArgumentsOf(const std::string& installer, const std::string& package)
{
    std::vector<std::string> arguments = {installer};
    arguments.insert(arguments.end(), InstallRequest::kInstallerOptions.begin(),
                     InstallRequest::kInstallerOptions.end());
    arguments.push_back(package);
    return arguments;
}

// True when some request can carry the two: Parse refuses control characters in any quoting,
// an empty installer and a package that is not an absolute path.
bool Representable(const std::string& installer, const std::string& package)
{
    for (const char c : installer + package)
    {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        {
            return false;
        }
    }
    return !installer.empty() && !package.empty() && package[0] == '/';
}

void BuildThenParse(const std::string& installer, const std::string& package)
{
    const std::string request = InstallRequest::Build(installer, package);
    if (request.empty() != !Representable(installer, package))
    {
        std::abort();
    }
    std::vector<std::string> arguments;
    std::string error;
    if (!request.empty() && (!InstallRequest::Parse(request, installer, arguments, error) ||
                             arguments != ArgumentsOf(installer, package)))
    {
        std::abort();
    }
}

void ParseThenBuild(const std::string& request)
{
    std::vector<std::string> arguments;
    std::string error;
    if (!InstallRequest::Parse(request, kInstaller, arguments, error))
    {
        if (error.empty())
        {
            std::abort();  // a refusal always says why
        }
        return;
    }
    if (arguments != ArgumentsOf(kInstaller, arguments.back()))
    {
        std::abort();
    }
    std::vector<std::string> again;
    if (!InstallRequest::Parse(InstallRequest::Build(kInstaller, arguments.back()), kInstaller,
                               again, error) ||
        again != arguments)
    {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    ParseThenBuild(input);
    if (!input.empty())
    {
        const std::string rest = input.substr(1);
        const std::size_t split = static_cast<unsigned char>(input[0]) % (rest.size() + 1);
        BuildThenParse(rest.substr(0, split), rest.substr(split));
    }
    return 0;
}
